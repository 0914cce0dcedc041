#include <windows.h>

#include "platform/process.hpp"

namespace mirvane {

void prepareProcess() {
    // Nothing to do: Windows has no SIGPIPE (a send to a vanished peer fails
    // with an error), and sockets are kernel handles that do not count
    // against the C runtime's limit on open files.
}

std::tm toLocalTime(std::time_t time) {
    std::tm local{};
    ::localtime_s(&local, &time);
    return local;
}

void waitForever() {
    for (;;) ::Sleep(INFINITE);
}

}  // namespace mirvane
