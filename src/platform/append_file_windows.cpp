#include <windows.h>

#include "platform/append_file.hpp"
#include "platform/wide_text_windows.hpp"
#include "platform/write_all.hpp"

namespace mirvane {
namespace {

std::error_code lastError() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

HANDLE nativeHandle(FileHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

std::error_code AppendFile::open(const std::string& path) {
    close();
    // Append access alone makes every write go to the end of the file. Others
    // may read it, write it, and rename or delete it (a log rotation) while it
    // is open.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = ::CreateFileW(toUtf16(path).c_str(), FILE_APPEND_DATA, share, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lastError();
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return {};
}

std::error_code AppendFile::append(std::string_view text) {
    if (!isOpen()) return {ERROR_INVALID_HANDLE, std::system_category()};
    return writeAll(handle_, text);
}

void AppendFile::close() {
    if (!isOpen()) return;
    ::CloseHandle(nativeHandle(handle_));
    handle_ = kClosed;
}

}  // namespace mirvane
