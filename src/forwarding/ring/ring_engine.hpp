#pragma once

#include <cstddef>
#include <memory>

#include "forwarding/shared/engine.hpp"

namespace mirvane {

// Starts count io_uring loops, one ring and one thread each. Null where the
// system refuses a ring, lacks an operation the relay needs, or cannot start
// a thread: another engine serves then, and nothing tells them apart from
// outside.
std::unique_ptr<Engine> startRingEngine(std::size_t count);

}  // namespace mirvane
