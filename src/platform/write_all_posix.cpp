#include <unistd.h>

#include <cerrno>

#include "platform/write_all.hpp"

namespace mirvane {

WriteResult writeAll(FileHandle file, std::string_view text) {
    const int fd = static_cast<int>(file);
    WriteResult result;
    while (result.written < text.size()) {
        const std::string_view rest = text.substr(result.written);
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.error = {errno, std::generic_category()};
            return result;
        }
        if (n == 0) {
            result.error = std::make_error_code(std::errc::io_error);
            return result;
        }
        // A full disk may take part of the text and then refuse the rest; the
        // next round reports why.
        result.written += static_cast<std::size_t>(n);
    }
    return result;
}

}  // namespace mirvane
