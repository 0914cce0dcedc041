#pragma once

#include <cstddef>
#include <memory>

#include "forwarding/shared/engine.hpp"

namespace mirvane {

// Starts count epoll loops, one thread each, that relay as the rings do. Null
// where the system has no epoll or thread to give: the portable engine
// serves then.
std::unique_ptr<Engine> startReadinessEngine(std::size_t count);

}  // namespace mirvane
