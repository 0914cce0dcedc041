#include <unistd.h>

#include <cerrno>

#include "platform/write_all.hpp"

namespace mirvane {

std::error_code writeAll(FileHandle file, std::string_view text) {
    const int fd = static_cast<int>(file);
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {errno, std::generic_category()};
        if (n == 0) return std::make_error_code(std::errc::io_error);
        // A full disk may take part of the text and then refuse the rest; the
        // next round reports why.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace mirvane
