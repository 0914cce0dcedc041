#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/file_io.hpp"
#include "platform/write_all.hpp"

namespace mirvane {
namespace {

std::error_code lastError() {
    return {errno, std::generic_category()};
}

// Why a file did not open. With no descriptor left, open fails before it
// looks for the file, so whether it exists is asked separately: a missing
// file is still reported as missing.
std::error_code openError(const char* path) {
    std::error_code error = lastError();
    struct stat info {};
    if (!isMissingFile(error) && ::stat(path, &info) != 0 && errno == ENOENT) return lastError();
    return error;
}

std::error_code stampOf(int fd, FileStamp& stamp) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return lastError();
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    stamp.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                     static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    return {};
}

std::error_code streamOpenFile(int fd, const std::function<bool(std::string_view)>& sink) {
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return lastError();
        if (n == 0 || !sink(std::string_view(chunk, static_cast<std::size_t>(n)))) return {};
    }
}

}  // namespace

std::error_code streamFile(const char* path, const std::function<bool(std::string_view)>& sink) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return openError(path);
    std::error_code result = streamOpenFile(fd, sink);
    ::close(fd);
    return result;
}

std::error_code streamStampedFile(const char* path,
                                  const std::function<bool(std::string_view)>& sink,
                                  FileStamp& before, FileStamp& after) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return openError(path);
    std::error_code result = stampOf(fd, before);
    if (!result) result = streamOpenFile(fd, sink);
    if (!result) result = stampOf(fd, after);
    ::close(fd);
    return result;
}

std::error_code createNewFile(const char* path, std::string_view text) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return lastError();
    std::error_code result = writeAll(fd, text).error;
    if (::close(fd) != 0 && !result) result = lastError();
    if (result) ::unlink(path);
    return result;
}

bool isMissingFile(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory;
}

}  // namespace mirvane
