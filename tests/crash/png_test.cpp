// The PNG encoder and the screen capture. The files written here are checked
// by an independent decoder (check_png.py, Python's zlib) in a ctest entry of
// its own; the program itself never writes a screenshot to disk.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crash/window/png.h"
#include "crash/window/screenshot.h"
#include "fixture/fixture.h"
#include "win/handle.h"

namespace {

const std::uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

int DistanceTo(const crash::PaletteColour& c, int r, int g, int b) {
    return (c.red - r) * (c.red - r) + (c.green - g) * (c.green - g) + (c.blue - b) * (c.blue - b);
}

// One file for the independent check: its name, the size it must have and
// pixels whose colour it must show.
struct CheckedPng {
    std::string fileName;
    int width;
    int height;
    std::string samples;  // " x,y,r,g,b" each
};

void AddSample(CheckedPng& check, const crash::PaletteImage& image, int x, int y) {
    const crash::PaletteColour& c = image.palette[image.pixels[static_cast<size_t>(y) * image.width + x]];
    check.samples += " " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(c.red) + "," +
                     std::to_string(c.green) + "," + std::to_string(c.blue);
}

// Width and height from a PNG's header.
void PngSize(const std::string& png, int& width, int& height) {
    auto at = [&](size_t i) { return static_cast<int>(static_cast<unsigned char>(png[i])); };
    width = png.size() < 24 ? 0 : (at(16) << 24) | (at(17) << 16) | (at(18) << 8) | at(19);
    height = png.size() < 24 ? 0 : (at(20) << 24) | (at(21) << 16) | (at(22) << 8) | at(23);
}

}  // namespace

TEST(CrashPng, ChecksumsHaveTheirPublishedValues) {
    EXPECT_EQ(crash::Crc32(Bytes("123456789"), 9), 0xCBF43926u);
    EXPECT_EQ(crash::Crc32(Bytes("6789"), 4, crash::Crc32(Bytes("12345"), 5)), 0xCBF43926u);
    EXPECT_EQ(crash::Adler32(Bytes("Wikipedia"), 9), 0x11E60398u);
    // Long enough to need the periodic reduction of the sums.
    const std::string ff(100000, '\xFF');
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : ff) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    EXPECT_EQ(crash::Adler32(Bytes(ff), ff.size()), (b << 16) | a);
}

TEST(CrashPng, EveryColourGetsTheNearestPaletteEntry) {
    const std::vector<crash::PaletteColour>& palette = crash::ScreenPalette();
    ASSERT_EQ(palette.size(), 256u);
    EXPECT_EQ(palette[5 * 36 + 1 * 6 + 3].red, 255);
    EXPECT_EQ(palette[5 * 36 + 1 * 6 + 3].green, 51);
    EXPECT_EQ(palette[5 * 36 + 1 * 6 + 3].blue, 153);
    for (int i = 0; i < 256; ++i) {
        const crash::PaletteColour& c = palette[static_cast<size_t>(i)];
        if (i >= 216) EXPECT_TRUE(c.red == c.green && c.green == c.blue) << i;
        EXPECT_EQ(crash::ScreenPaletteIndex(c.red, c.green, c.blue), i) << i;
    }
    // Against a search of the whole palette, on a grid through the colour space.
    for (int r = 0; r < 256; r += 15) {
        for (int g = 0; g < 256; g += 15) {
            for (int b = 0; b < 256; b += 5) {
                int best = 1 << 30;
                for (const auto& c : palette) best = std::min(best, DistanceTo(c, r, g, b));
                const auto& chosen = palette[crash::ScreenPaletteIndex(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                                                                       static_cast<std::uint8_t>(b))];
                ASSERT_EQ(DistanceTo(chosen, r, g, b), best) << r << "," << g << "," << b;
            }
        }
    }
}

TEST(CrashPng, InvalidImagesGiveNoFile) {
    crash::PaletteImage image;
    image.width = 2;
    image.height = 2;
    image.palette = {{0, 0, 0}, {255, 255, 255}};
    image.pixels = {0, 1, 1, 0};
    EXPECT_EQ(crash::EncodePalettePng(image).compare(0, 8, std::string("\x89PNG\r\n\x1A\n", 8)), 0);
    crash::PaletteImage bad = image;
    bad.pixels[3] = 2;  // no such colour
    EXPECT_EQ(crash::EncodePalettePng(bad), "");
    bad = image;
    bad.pixels.pop_back();
    EXPECT_EQ(crash::EncodePalettePng(bad), "");
    bad = image;
    bad.palette.clear();
    EXPECT_EQ(crash::EncodePalettePng(bad), "");
    bad = image;
    bad.width = 0;
    bad.pixels.clear();
    EXPECT_EQ(crash::EncodePalettePng(bad), "");
}

// Writes the files that check_png.py decodes: an image of the virtual screen's
// size, a copy of a window painted here, and the real screenshot when this
// display can give one (Wine's display-less driver refuses to copy the screen).
TEST(CrashPng, FilesForTheIndependentDecoder) {
    const std::string folder = fixture::TreePath(CRASH_PNG_FOLDER);
    ::CreateDirectoryA(folder.c_str(), nullptr);
    const std::string manifestPath = folder + "manifest.txt";
    ::DeleteFileA(manifestPath.c_str());
    std::vector<CheckedPng> checks;

    // Gradients, a pattern and flat areas, as large as the screen.
    const int width = ::GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int height = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
    ASSERT_GT(width, 0);
    ASSERT_GT(height, 0);
    crash::PaletteImage screen;
    screen.width = width;
    screen.height = height;
    screen.palette = crash::ScreenPalette();
    screen.pixels.resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int r = x * 255 / (width - 1), g = y * 255 / (height - 1), b = (x ^ y) & 0xFF;
            if (y < height / 4) r = g = b = 0xF0;                // a flat title area
            if (x < 100 && y < 100) r = 0, g = 51, b = 255;      // a cube colour, exactly
            screen.pixels[static_cast<size_t>(y) * width + x] =
                crash::ScreenPaletteIndex(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b));
        }
    }
    CheckedPng synthetic = {"screen-sized.png", width, height, " 5,5,0,51,255"};
    for (int i = 0; i < 20; ++i) AddSample(synthetic, screen, (i * 97) % width, (i * 61 + height / 3) % height);
    AddSample(synthetic, screen, width - 1, height - 1);
    const std::string png = crash::EncodePalettePng(screen);
    ASSERT_FALSE(png.empty());
    // The flat areas compress; the noise-like pattern does not.
    EXPECT_LT(png.size(), screen.pixels.size());
    fixture::WriteFileBytes(folder + synthetic.fileName, png);
    checks.push_back(synthetic);

    // A window of this program painted in two colours, copied through GDI.
    HWND window = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP | WS_VISIBLE, 0, 0, 64, 48, nullptr, nullptr,
                                    ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    {
        win::WindowDc dc(window);
        ASSERT_NE(dc.get(), nullptr);
        win::UniqueGdiObject red(::CreateSolidBrush(RGB(255, 0, 0)));
        win::UniqueGdiObject grey(::CreateSolidBrush(RGB(128, 128, 128)));
        RECT left = {0, 0, 32, 48}, right = {32, 0, 64, 48};
        ::FillRect(dc.get(), &left, static_cast<HBRUSH>(red.get()));
        ::FillRect(dc.get(), &right, static_cast<HBRUSH>(grey.get()));
        crash::PaletteImage copy;
        ASSERT_TRUE(crash::CaptureArea(dc.get(), 0, 0, 64, 48, copy));
        ASSERT_EQ(copy.width, 64);
        ASSERT_EQ(copy.height, 48);
        EXPECT_EQ(copy.pixels[0], crash::ScreenPaletteIndex(255, 0, 0));
        EXPECT_EQ(copy.pixels[47 * 64 + 31], crash::ScreenPaletteIndex(255, 0, 0));
        EXPECT_EQ(copy.pixels[47 * 64 + 63], crash::ScreenPaletteIndex(128, 128, 128));
        EXPECT_EQ(copy.pixels[32], crash::ScreenPaletteIndex(128, 128, 128));
        CheckedPng captured = {"window-capture.png", 64, 48, " 0,0,255,0,0 31,47,255,0,0"};
        AddSample(captured, copy, 32, 0);
        AddSample(captured, copy, 63, 47);
        fixture::WriteFileBytes(folder + captured.fileName, crash::EncodePalettePng(copy));
        checks.push_back(captured);
    }
    ::DestroyWindow(window);

    const std::string shot = crash::CaptureScreenPng();
    if (!shot.empty()) {
        int shotWidth = 0, shotHeight = 0;
        PngSize(shot, shotWidth, shotHeight);
        EXPECT_EQ(shotWidth, width);
        EXPECT_EQ(shotHeight, height);
        fixture::WriteFileBytes(folder + "screenshot.png", shot);
        checks.push_back({"screenshot.png", width, height, ""});
    }

    std::string manifest;
    for (const CheckedPng& check : checks) {
        manifest += check.fileName + " " + std::to_string(check.width) + " " + std::to_string(check.height) + check.samples + "\n";
    }
    fixture::WriteFileBytes(manifestPath, manifest);
}
