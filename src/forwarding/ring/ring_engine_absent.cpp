#include "forwarding/ring/ring_engine.hpp"

// Builds without completion rings: Windows, and the Linux build that relays
// with epoll alone so the tests can cover that engine on any kernel.
namespace mirvane {

std::unique_ptr<Engine> startRingEngine(std::size_t) {
    return nullptr;
}

}  // namespace mirvane
