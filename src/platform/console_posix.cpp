#include <unistd.h>

#include "platform/console.hpp"
#include "platform/write_all.hpp"

namespace mirvane {

void writeConsole(std::string_view text) {
    // One write() carries the whole line. A console nobody reads any more
    // (closed, its reader gone) is no reason to stop forwarding: its failure
    // goes unreported.
    (void)writeAll(STDOUT_FILENO, text);
}

}  // namespace mirvane
