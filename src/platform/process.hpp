#pragma once

#include <ctime>

namespace mirvane {

// Prepares the process for serving many connections: closed standard streams
// are held open on a null device, a peer that vanishes must not kill it
// through SIGPIPE, and the open-file limit is raised as far as the system
// allows. Failures are ignored.
void prepareProcess();

// Converts a time to the local calendar time, safely from any thread.
std::tm toLocalTime(std::time_t time);

// Blocks the calling thread for good without using processor time.
[[noreturn]] void waitForever();

}  // namespace mirvane
