#include "crash/window/screenshot.h"

#include <new>

#include "crash/common/process_facts.h"
#include "win/api.h"
#include "win/handle.h"

namespace crash {

bool CaptureArea(HDC source, int x, int y, int width, int height, PaletteImage& image) {
    if (source == nullptr || width <= 0 || height <= 0) return false;
    win::UniqueMemoryDc memory(::CreateCompatibleDC(source));
    if (!memory) return false;
    // A top-down 32-bit section: rows from the top, blue, green, red, unused.
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    win::UniqueGdiObject section(::CreateDIBSection(memory.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!section || bits == nullptr) return false;
    HGDIOBJ previous = ::SelectObject(memory.get(), section.get());
    if (previous == nullptr || previous == HGDI_ERROR) return false;
    // CAPTUREBLT takes layered windows along, as the screen shows them.
    const BOOL copied = win::Api.BitBlt(memory.get(), 0, 0, width, height, source, x, y, SRCCOPY | CAPTUREBLT);
    ::GdiFlush();
    ::SelectObject(memory.get(), previous);
    if (!copied) return false;

    const auto* pixel = static_cast<const std::uint8_t*>(bits);
    image.width = width;
    image.height = height;
    image.palette = ScreenPalette();
    image.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (std::uint8_t& index : image.pixels) {
        index = ScreenPaletteIndex(pixel[2], pixel[1], pixel[0]);
        pixel += 4;
    }
    return true;
}

std::string CaptureScreenPng() {
    if (!WindowStationIsVisible()) return std::string();
    const int x = ::GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int y = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int width = ::GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int height = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
    // The screen DC's coordinates are those of the virtual screen.
    win::WindowDc screen(nullptr);
    // A crash may come when memory is short: then the report goes without its
    // screenshot rather than the reporter failing too.
    try {
        PaletteImage image;
        if (!CaptureArea(screen.get(), x, y, width, height, image)) return std::string();
        return EncodePalettePng(image);
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

}  // namespace crash
