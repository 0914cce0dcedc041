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
    // is open. A named pipe that has no free instance fails at once rather
    // than waiting for one.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = ::CreateFileW(toUtf16(path).c_str(), FILE_APPEND_DATA, share, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lastError();
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return {};
}

WriteResult AppendFile::append(std::string_view text) {
    if (!isOpen()) return {0, {ERROR_INVALID_HANDLE, std::system_category()}};
    return writeAll(handle_, text);
}

bool AppendFile::sameFileAs(const AppendFile& other) const {
    if (!isOpen() || !other.isOpen()) return false;
    BY_HANDLE_FILE_INFORMATION mine{};
    BY_HANDLE_FILE_INFORMATION theirs{};
    if (!::GetFileInformationByHandle(nativeHandle(handle_), &mine)) return false;
    if (!::GetFileInformationByHandle(nativeHandle(other.handle_), &theirs)) return false;
    return mine.dwVolumeSerialNumber == theirs.dwVolumeSerialNumber &&
           mine.nFileIndexHigh == theirs.nFileIndexHigh &&
           mine.nFileIndexLow == theirs.nFileIndexLow;
}

void AppendFile::close() {
    if (!isOpen()) return;
    ::CloseHandle(nativeHandle(handle_));
    handle_ = kClosed;
}

}  // namespace mirvane
