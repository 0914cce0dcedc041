#include <windows.h>

#include <algorithm>

#include "platform/console.hpp"
#include "platform/wide_text_windows.hpp"
#include "platform/write_all.hpp"

namespace mirvane {
namespace {

// Shows the text as characters, whatever the console's code page, without
// changing that code page.
void writeToConsole(HANDLE console, std::string_view text) {
    std::wstring wide = toUtf16(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
        DWORD written = 0;
        DWORD size = static_cast<DWORD>(std::min<std::size_t>(rest.size(), MAXDWORD));
        if (!::WriteConsoleW(console, rest.data(), size, &written, nullptr) || written == 0) return;
        rest.remove_prefix(written);
    }
}

}  // namespace

void writeConsole(std::string_view text) {
    HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (::GetConsoleMode(output, &mode)) {
        writeToConsole(output, text);
    } else {
        // The UTF-8 bytes unchanged (no line-end translation), so redirected
        // output is the same on every system; a failure goes unreported, as
        // on Linux.
        (void)writeAll(reinterpret_cast<FileHandle>(output), text);
    }
}

}  // namespace mirvane
