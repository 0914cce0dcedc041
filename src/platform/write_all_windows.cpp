#include <windows.h>

#include <algorithm>

#include "platform/write_all.hpp"

namespace mirvane {

std::error_code writeAll(FileHandle file, std::string_view text) {
    HANDLE handle = reinterpret_cast<HANDLE>(file);
    while (!text.empty()) {
        DWORD written = 0;
        DWORD size = static_cast<DWORD>(std::min<std::size_t>(text.size(), MAXDWORD));
        if (!::WriteFile(handle, text.data(), size, &written, nullptr)) {
            return {static_cast<int>(::GetLastError()), std::system_category()};
        }
        if (written == 0) return {ERROR_WRITE_FAULT, std::system_category()};
        text.remove_prefix(written);
    }
    return {};
}

}  // namespace mirvane
