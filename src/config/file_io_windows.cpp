#include <windows.h>

#include "config/file_io.hpp"
#include "platform/wide_text_windows.hpp"
#include "platform/write_all.hpp"

namespace mirvane {
namespace {

std::error_code lastError() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

HANDLE openForReading(const char* path) {
    // Others may keep the file open, even for writing (an editor), while it is read.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    return ::CreateFileW(toUtf16(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::error_code stampOf(HANDLE file, FileStamp& stamp) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) return lastError();
    stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // A FILETIME counts 100 ns ticks since 1601.
    constexpr std::int64_t kTicksBefore1970 = 116444736000000000;
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
        info.ftLastWriteTime.dwLowDateTime;
    stamp.modified = (static_cast<std::int64_t>(ticks) - kTicksBefore1970) * 100;
    return {};
}

std::error_code streamOpenFile(HANDLE file, const std::function<bool(std::string_view)>& sink) {
    char chunk[16384];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file, chunk, sizeof chunk, &n, nullptr)) return lastError();
        if (n == 0 || !sink(std::string_view(chunk, n))) return {};
    }
}

}  // namespace

std::error_code streamFile(const char* path, const std::function<bool(std::string_view)>& sink) {
    HANDLE file = openForReading(path);
    if (file == INVALID_HANDLE_VALUE) return lastError();
    std::error_code result = streamOpenFile(file, sink);
    ::CloseHandle(file);
    return result;
}

std::error_code streamStampedFile(const char* path,
                                  const std::function<bool(std::string_view)>& sink,
                                  FileStamp& before, FileStamp& after) {
    HANDLE file = openForReading(path);
    if (file == INVALID_HANDLE_VALUE) return lastError();
    std::error_code result = stampOf(file, before);
    if (!result) result = streamOpenFile(file, sink);
    if (!result) result = stampOf(file, after);
    ::CloseHandle(file);
    return result;
}

std::error_code createNewFile(const char* path, std::string_view text) {
    // CREATE_NEW fails on an existing file instead of truncating it.
    const std::wstring widePath = toUtf16(path);
    HANDLE file = ::CreateFileW(widePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lastError();
    std::error_code result = writeAll(reinterpret_cast<FileHandle>(file), text).error;
    if (!::CloseHandle(file) && !result) result = lastError();
    if (result) ::DeleteFileW(widePath.c_str());
    return result;
}

bool isMissingFile(const std::error_code& error) {
    if (error.category() == std::system_category() &&
        (error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND))
        return true;
    return error == std::errc::no_such_file_or_directory;
}

}  // namespace mirvane
