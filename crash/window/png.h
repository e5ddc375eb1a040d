// A palette image and its PNG encoding: 8 bits per pixel, at most 256 colours,
// written with the PNG chunk rules (length, type, data, CRC-32) and a zlib stream
// (deflate with fixed Huffman codes or stored blocks, Adler-32) of the program's own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace crash {

struct PaletteColour {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
};

// One byte per pixel, rows from the top, each an index into the palette.
struct PaletteImage {
    int width = 0;
    int height = 0;
    std::vector<PaletteColour> palette;  // 1 to 256 entries
    std::vector<std::uint8_t> pixels;    // width * height indices
};

// The fixed palette of screenshots: a 6x6x6 colour cube (levels 0, 51, ..., 255;
// index red * 36 + green * 6 + blue) followed by 40 greys between the cube's own.
const std::vector<PaletteColour>& ScreenPalette();

// The index of the ScreenPalette entry nearest to the colour: the nearer of the
// nearest cube colour and the nearest grey.
std::uint8_t ScreenPaletteIndex(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

// CRC-32 as PNG and zlib use it (polynomial 0xEDB88320), continued from crc.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0);
// Adler-32 of a zlib stream, continued from adler.
std::uint32_t Adler32(const std::uint8_t* data, std::size_t size, std::uint32_t adler = 1);

// A zlib stream of data: one deflate block with fixed Huffman codes whose
// repeats are found by a hash of three bytes within the 32 KiB window, or stored
// blocks where that would come out larger.
std::string ZlibCompress(const std::string& data);

// The PNG file of the image (colour type 3, bit depth 8, no interlace, every
// row with filter type 0); empty when the image is not a valid palette image.
std::string EncodePalettePng(const PaletteImage& image);

}  // namespace crash
