/*
 * Turns a palette image into a PNG file held in memory, and maps true colours to the fixed screen
 * palette. EncodePalettePng checks the image, lays its rows out with a filter byte each, and has
 * ZlibCompress pack them before PutChunk frames every section with length and CRC. ZlibCompress
 * finds repeats through hash chains and writes them with BitWriter, falling back to ZlibStored
 * when the result would be larger. The palette and the CRC table are built on first use and shared
 * afterwards; the rest keeps no state between calls.
 */
#include "crash/window/png.h"

#include <array>

namespace crash {

namespace {

constexpr int CubeLevels = 6;
constexpr int CubeStep = 51;  // 255 / (CubeLevels - 1)
constexpr int CubeSize = CubeLevels * CubeLevels * CubeLevels;
// The cube takes 6 * 6 * 6 = 216 entries and the greys the remaining 40, so an index always fits
// in one byte.
constexpr int GreyCount = 256 - CubeSize;

// Grey number i (0 to GreyCount - 1) lies at (i + 1) / (GreyCount + 1) of the way
// from black to white, which never meets one of the cube's six greys.
int GreyLevel(int i) { return ((i + 1) * 255 + (GreyCount + 1) / 2) / (GreyCount + 1); }

int Square(int value) { return value * value; }

// Squared distance is enough for comparing; its maximum, 3 * 255 * 255 = 195075, fits easily in an
// int.
int Distance(const PaletteColour& colour, int red, int green, int blue) {
    return Square(colour.red - red) + Square(colour.green - green) + Square(colour.blue - blue);
}

std::vector<PaletteColour> MakeScreenPalette() {
    std::vector<PaletteColour> palette;
    for (int r = 0; r < CubeLevels; ++r) {
        for (int g = 0; g < CubeLevels; ++g) {
            for (int b = 0; b < CubeLevels; ++b) {
                palette.push_back({static_cast<std::uint8_t>(r * CubeStep), static_cast<std::uint8_t>(g * CubeStep),
                                   static_cast<std::uint8_t>(b * CubeStep)});
            }
        }
    }
    // The greys follow the cube, so grey i has index CubeSize + i. They run from level 6 for i = 0
    // to level 249 for i = 39.
    for (int i = 0; i < GreyCount; ++i) {
        const auto level = static_cast<std::uint8_t>(GreyLevel(i));
        palette.push_back({level, level, level});
    }
    return palette;
}

// Entry n is the CRC remainder of the single byte n, worked out bit by bit with the lowest bit
// first; Crc32 can then take a whole byte per step.
const std::array<std::uint32_t, 256>& CrcTable() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

// Deflate writes its bits from the least significant end of each byte; Huffman
// codes go most significant bit first, everything else least significant first.
class BitWriter {
public:
    explicit BitWriter(std::string& out) : out_(out) {}
    void Bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) Bit((value >> i) & 1);
    }
    void Code(std::uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) Bit((code >> i) & 1);
    }
    // Pads an unfinished byte with zero bits and does nothing on a byte boundary. Bytes that
    // follow the bit stream may be appended to the string only after this call.
    void Flush() {
        if (used_ != 0) out_ += static_cast<char>(current_);
        current_ = 0;
        used_ = 0;
    }

private:
    void Bit(std::uint32_t bit) {
        // The first bit goes to the lowest free position: writing 1 as one bit and then 1 as two
        // bits leaves 3 in the byte.
        current_ = static_cast<std::uint8_t>(current_ | (bit << used_));
        if (++used_ == 8) Flush();
    }
    std::string& out_;
    std::uint8_t current_ = 0;
    int used_ = 0;
};

// The fixed literal/length code of deflate.
void WriteLiteralOrLength(BitWriter& bits, int symbol) {
    // Codes are 7 to 9 bits long depending on the range. The letter A (65) becomes 0x30 + 65 =
    // 0x71 in 8 bits, while the end mark 256 is seven zero bits.
    if (symbol < 144) {
        bits.Code(0x30 + symbol, 8);
    } else if (symbol < 256) {
        bits.Code(0x190 + (symbol - 144), 9);
    } else if (symbol < 280) {
        bits.Code(symbol - 256, 7);
    } else {
        bits.Code(0xC0 + (symbol - 280), 8);
    }
}

// Entry i belongs to symbol 257 + i: the shortest length it stands for, and in LengthExtra the
// number of bits that select a longer one.
constexpr int LengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int LengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int DistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                  193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr int DistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Needs a length from 3 to 258 and a distance from 1 to 32768, or the downward searches leave
// their tables. Length 20 gives base 19, symbol 269 and the value 1 in two extra bits; distance
// 100 gives base 97, code 13 and the value 3 in five extra bits.
void WriteMatch(BitWriter& bits, int length, int distance) {
    int l = 28;
    while (LengthBase[l] > length) --l;
    WriteLiteralOrLength(bits, 257 + l);
    bits.Bits(static_cast<std::uint32_t>(length - LengthBase[l]), LengthExtra[l]);
    int d = 29;
    while (DistanceBase[d] > distance) --d;
    bits.Code(static_cast<std::uint32_t>(d), 5);
    bits.Bits(static_cast<std::uint32_t>(distance - DistanceBase[d]), DistanceExtra[d]);
}

constexpr int MinMatch = 3;
constexpr int MaxMatch = 258;
constexpr int Window = 32768;
constexpr int HashBits = 15;
// Limits the candidates tried per position, so that highly repetitive data cannot make the search
// very slow; a longer match further down the chain may be missed.
constexpr int MaxChain = 48;

// Reads three bytes, so the caller must make sure they exist. The product wraps at 32 bits and its
// top 15 bits become an index into head.
std::uint32_t HashAt(const std::uint8_t* p) {
    const std::uint32_t v = p[0] | (static_cast<std::uint32_t>(p[1]) << 8) | (static_cast<std::uint32_t>(p[2]) << 16);
    return (v * 2654435761u) >> (32 - HashBits);
}

void PutBigEndian(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void PutChunk(std::string& png, const char* type, const std::string& data) {
    // The length counts the data alone, whereas the CRC also covers the four type letters. An
    // empty chunk such as IEND therefore still has a CRC.
    PutBigEndian(png, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    PutBigEndian(png, Crc32(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

}  // namespace

const std::vector<PaletteColour>& ScreenPalette() {
    static const std::vector<PaletteColour> palette = MakeScreenPalette();
    return palette;
}

std::uint8_t ScreenPaletteIndex(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    const std::vector<PaletteColour>& palette = ScreenPalette();
    // Each channel is rounded to the nearest cube level: 25 gives level 0, 26 gives level 1 and
    // 255 gives level 5.
    const int cube = ((red + CubeStep / 2) / CubeStep) * 36 + ((green + CubeStep / 2) / CubeStep) * 6 +
                     (blue + CubeStep / 2) / CubeStep;
    int best = cube;
    int bestDistance = Distance(palette[static_cast<size_t>(cube)], red, green, blue);
    // The grey nearest to the colour's mean brightness, and its neighbours.
    const int mean = (red + green + blue) / 3;
    // The best grey is the one closest to the mean, but the mean was rounded down, hence the
    // neighbours. For 128, 128, 128 this is 20; grey 20 has level 131 and squared distance 27,
    // against 1875 for the cube's 153, so the result is 236.
    const int around = (mean * (GreyCount + 1) + 127) / 255 - 1;
    for (int i = around - 1; i <= around + 1; ++i) {
        if (i < 0 || i >= GreyCount) continue;
        const int d = Distance(palette[static_cast<size_t>(CubeSize + i)], red, green, blue);
        // On a tie the cube colour is kept.
        if (d < bestDistance) {
            best = CubeSize + i;
            bestDistance = d;
        }
    }
    return static_cast<std::uint8_t>(best);
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
    const std::array<std::uint32_t, 256>& table = CrcTable();
    // The inversion here undoes the one at the end of the previous call, so data may be passed in
    // pieces, each with the CRC so far.
    std::uint32_t c = crc ^ 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::uint32_t Adler32(const std::uint8_t* data, std::size_t size, std::uint32_t adler) {
    const std::uint32_t modulus = 65521;
    // The low half is the running byte sum and the high half the sum of those sums. From the
    // initial 1, the single byte 97 makes both 98, giving 0x00620062.
    std::uint32_t a = adler & 0xFFFF;
    std::uint32_t b = adler >> 16;
    while (size > 0) {
        // 5552 bytes is the most that cannot overflow b before the reduction.
        std::size_t run = size < 5552 ? size : 5552;
        size -= run;
        while (run-- > 0) {
            a += *data++;
            b += a;
        }
        a %= modulus;
        b %= modulus;
    }
    return (b << 16) | a;
}

namespace {

// CMF 0x78: deflate with a 32 KiB window; FLG 0x01 makes CMF * 256 + FLG a
// multiple of 31, with no preset dictionary.
const char ZlibHeader[] = "\x78\x01";

// The data in stored blocks of at most 65535 bytes: what noise-like data costs
// least as.
std::string ZlibStored(const std::string& data) {
    std::string out(ZlibHeader, 2);
    size_t at = 0;
    // The loop runs at least once because even empty data needs a final block. 70000 bytes give a
    // block of 65535 and a final one of 4465.
    do {
        const size_t length = data.size() - at < 65535 ? data.size() - at : 65535;
        const bool last = at + length == data.size();
        out += last ? '\x01' : '\x00';  // BFINAL, BTYPE 00, then the rest of the byte unused
        out += static_cast<char>(length & 0xFF);
        out += static_cast<char>(length >> 8);
        // The length is stored low byte first and then again with all bits inverted, as the format
        // demands.
        out += static_cast<char>(~length & 0xFF);
        out += static_cast<char>((~length >> 8) & 0xFF);
        out.append(data, at, length);
        at += length;
    } while (at < data.size());
    PutBigEndian(out, Adler32(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    return out;
}

}  // namespace

std::string ZlibCompress(const std::string& data) {
    std::string out(ZlibHeader, 2);
    BitWriter bits(out);
    bits.Bits(1, 1);  // the final block
    bits.Bits(1, 2);  // fixed Huffman codes

    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    const int size = static_cast<int>(data.size());
    std::vector<int> head(static_cast<size_t>(1) << HashBits, -1);
    // The earlier position with the same hash, for the last Window positions.
    std::vector<int> previous(Window, -1);
    // Chains position to the previous one with the same hash. The last two positions are left out,
    // as three bytes can no longer be read there.
    auto insert = [&](int position) {
        if (position + MinMatch > size) return;
        const std::uint32_t h = HashAt(p + position);
        previous[static_cast<size_t>(position & (Window - 1))] = head[h];
        head[h] = position;
    };
    int at = 0;
    while (at < size) {
        int bestLength = 0;
        int bestDistance = 0;
        if (at + MinMatch <= size) {
            const int limit = size - at < MaxMatch ? size - at : MaxMatch;
            int chain = MaxChain;
            // Candidates run from the newest to the oldest. The distance test also protects the
            // ring: an entry of previous within the window has not yet been reused for a later
            // position.
            for (int candidate = head[HashAt(p + at)]; candidate >= 0 && at - candidate < Window && chain-- > 0;
                 candidate = previous[static_cast<size_t>(candidate & (Window - 1))]) {
                int length = 0;
                while (length < limit && p[candidate + length] == p[at + length]) ++length;
                // Only a strictly longer match replaces the best, so among equal lengths the
                // nearest wins, which never needs more distance bits.
                if (length > bestLength) {
                    bestLength = length;
                    bestDistance = at - candidate;
                    if (length == limit) break;
                }
            }
        }
        // Different bytes can share a hash, so a candidate may match for less than three bytes. A
        // match may overlap its own output: six equal letters become one literal and a match of
        // length 5 at distance 1.
        if (bestLength >= MinMatch) {
            WriteMatch(bits, bestLength, bestDistance);
            // Every position inside the match is entered too, so later repeats can begin in the
            // middle of it.
            for (int i = 0; i < bestLength; ++i) insert(at + i);
            at += bestLength;
        } else {
            WriteLiteralOrLength(bits, p[at]);
            insert(at);
            ++at;
        }
    }
    WriteLiteralOrLength(bits, 256);  // end of block
    bits.Flush();
    // The checksum is taken over the uncompressed data and starts on a byte boundary, which is why
    // Flush comes first.
    PutBigEndian(out, Adler32(p, data.size()));
    // Each stored block costs 5 bytes beyond its data.
    if (out.size() > data.size() + 5 * (data.size() / 65535 + 1) + 6) return ZlibStored(data);
    return out;
}

std::string EncodePalettePng(const PaletteImage& image) {
    if (image.width <= 0 || image.height <= 0 || image.palette.empty() || image.palette.size() > 256) return std::string();
    const size_t width = static_cast<size_t>(image.width);
    const size_t height = static_cast<size_t>(image.height);
    if (image.pixels.size() != width * height) return std::string();
    // Every index is checked, since a PNG reader would look it up in a palette that may have fewer
    // than 256 entries.
    for (std::uint8_t index : image.pixels) {
        if (index >= image.palette.size()) return std::string();
    }

    std::string header;
    PutBigEndian(header, static_cast<std::uint32_t>(image.width));
    PutBigEndian(header, static_cast<std::uint32_t>(image.height));
    header += '\x08';  // bit depth
    header += '\x03';  // colour type: palette indices
    header += std::string(3, '\0');  // deflate, adaptive filtering, no interlace

    std::string palette;
    for (const PaletteColour& c : image.palette) {
        palette += static_cast<char>(c.red);
        palette += static_cast<char>(c.green);
        palette += static_cast<char>(c.blue);
    }

    std::string rows;
    // Each row gains one filter byte: an image 4 wide and 2 high gives 2 * 5 = 10 bytes.
    rows.reserve(height * (width + 1));
    for (size_t y = 0; y < height; ++y) {
        rows += '\0';  // filter type 0: the row as it is
        rows.append(reinterpret_cast<const char*>(image.pixels.data() + y * width), width);
    }

    std::string png("\x89PNG\r\n\x1A\n", 8);
    // The order is fixed by the format: IHDR first, the palette before the pixel data, IEND last.
    PutChunk(png, "IHDR", header);
    PutChunk(png, "PLTE", palette);
    PutChunk(png, "IDAT", ZlibCompress(rows));
    PutChunk(png, "IEND", std::string());
    return png;
}

}  // namespace crash
