#include <unistd.h>

#include <cerrno>

#include "platform/console.hpp"

namespace mirvane {

void writeConsole(std::string_view text) {
    // One write() carries the whole line; the loop only finishes what a signal
    // or a full pipe cut short.
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace mirvane
