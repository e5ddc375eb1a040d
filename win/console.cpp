#include "win/console.h"

#include <windows.h>

namespace win {

namespace {
// WriteFile has no buffer of its own: what it accepted is out, so progress
// text shows at once without a flush (FlushFileBuffers on a pipe would block
// until the reader has read everything).
void WriteStdOut(const std::string& bytes) {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    const char* data = bytes.data();
    DWORD left = static_cast<DWORD>(bytes.size());
    while (left > 0) {
        DWORD written = 0;
        if (!::WriteFile(out, data, left, &written, nullptr) || written == 0) return;
        data += written;
        left -= written;
    }
}
}  // namespace

void PrintLine(const std::string& text) { WriteStdOut(text + "\r\n"); }

void PrintText(const std::string& text) { WriteStdOut(text); }

}  // namespace win
