// The screenshot offered with a bug report: the whole virtual screen (every
// monitor), reduced to the fixed 256-colour palette and encoded as PNG in memory.
// It is never written to disk.
#pragma once
#include <windows.h>

#include <string>

#include "crash/window/png.h"

namespace crash {

// Copies the area of the device context (x, y: its top left corner in the
// context's coordinates) into image, every pixel mapped to ScreenPalette. False
// when GDI refuses, as it does for a screen without a display behind it.
bool CaptureArea(HDC source, int x, int y, int width, int height, PaletteImage& image);

// The PNG of the whole virtual screen, or empty when there is no screen to take
// (no visible window station) or the capture fails.
std::string CaptureScreenPng();

}  // namespace crash
