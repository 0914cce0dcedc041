#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/append_file.hpp"
#include "platform/write_all.hpp"

namespace mirvane {
namespace {

std::error_code lastError() {
    return {errno, std::generic_category()};
}

}  // namespace

std::error_code AppendFile::open(const std::string& path) {
    close();
    // Readable by the owner's group: logs are commonly read by an admin group
    // without being theirs to write.
    // Without O_NONBLOCK, opening a FIFO for writing waits until some process
    // opens it for reading, possibly for ever; with it the open fails with
    // ENXIO at once. Regular files ignore the flag.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0640);
    if (fd < 0) return lastError();
    // Writes block again, so that a FIFO whose reader is slow is waited for
    // rather than failing whenever its buffer is full.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    handle_ = fd;
    return {};
}

WriteResult AppendFile::append(std::string_view text) {
    if (!isOpen()) return {0, std::make_error_code(std::errc::bad_file_descriptor)};
    return writeAll(handle_, text);
}

bool AppendFile::sameFileAs(const AppendFile& other) const {
    if (!isOpen() || !other.isOpen()) return false;
    struct stat mine {};
    struct stat theirs {};
    if (::fstat(static_cast<int>(handle_), &mine) != 0) return false;
    if (::fstat(static_cast<int>(other.handle_), &theirs) != 0) return false;
    return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

void AppendFile::close() {
    if (!isOpen()) return;
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    ::close(static_cast<int>(handle_));
    handle_ = kClosed;
}

}  // namespace mirvane
