#pragma once

#include <cstddef>
#include <memory>
#include <system_error>

#include "forwarding/shared/engine.hpp"

namespace mirvane {

// The engine every slot is relayed on, chosen once at start-up.
struct ChosenEngine {
    // Null when no engine could start at all.
    std::unique_ptr<Engine> engine;
    // Why the engine serves with fewer loops than asked for, or why there is
    // none; empty when every loop runs.
    std::error_code shortfall;
};

// Starts the first engine the system allows, with count loops: io_uring
// rings (all of them or none), else epoll loops, else Asio's portable loops,
// which relay on Windows and on a Linux host where not one epoll loop can be
// made. The epoll and portable engines serve with as many loops as the
// system lets them make. The engine in use is never reported.
ChosenEngine startEngine(std::size_t count);

// One loop per processor the process may run on, at most 8.
std::size_t defaultLoopCount();

}  // namespace mirvane
