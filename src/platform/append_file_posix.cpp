#include <fcntl.h>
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
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return lastError();
    handle_ = fd;
    return {};
}

std::error_code AppendFile::append(std::string_view text) {
    if (!isOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
    return writeAll(handle_, text);
}

void AppendFile::close() {
    if (!isOpen()) return;
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    ::close(static_cast<int>(handle_));
    handle_ = kClosed;
}

}  // namespace mirvane
