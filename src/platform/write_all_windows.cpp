#include <windows.h>

#include <algorithm>

#include "platform/write_all.hpp"

namespace mirvane {

WriteResult writeAll(FileHandle file, std::string_view text) {
    HANDLE handle = reinterpret_cast<HANDLE>(file);
    WriteResult result;
    while (result.written < text.size()) {
        const std::string_view rest = text.substr(result.written);
        DWORD written = 0;
        DWORD size = static_cast<DWORD>(std::min<std::size_t>(rest.size(), MAXDWORD));
        if (!::WriteFile(handle, rest.data(), size, &written, nullptr)) {
            // A write that failed part way may still have put some bytes in.
            result.written += written;
            result.error = {static_cast<int>(::GetLastError()), std::system_category()};
            return result;
        }
        if (written == 0) {
            result.error = {ERROR_WRITE_FAULT, std::system_category()};
            return result;
        }
        result.written += written;
    }
    return result;
}

}  // namespace mirvane
