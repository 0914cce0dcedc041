#pragma once

namespace mirvane {

// A socket as Linux knows it: a file descriptor.
using NativeSocket = int;

}  // namespace mirvane
