#pragma once

#include <cstddef>
#include <memory>
#include <system_error>

#include "forwarding/shared/engine.hpp"

namespace mirvane {

// Starts up to count epoll loops, one thread each, that relay as the rings do:
// as many as the system lets it make, with the reason for any left out in
// shortfall. Null where not one can be made: the portable engine is tried
// then.
std::unique_ptr<Engine> startReadinessEngine(std::size_t count, std::error_code& shortfall);

}  // namespace mirvane
