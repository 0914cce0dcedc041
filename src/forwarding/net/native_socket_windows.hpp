#pragma once

#include <winsock2.h>

namespace mirvane {

// A socket as Windows knows it: Winsock's handle type.
using NativeSocket = SOCKET;

}  // namespace mirvane
