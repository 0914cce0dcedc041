#include "forwarding/readiness/readiness_engine.hpp"

// Builds without the epoll engine: Windows, and the Linux build that relays
// on the Asio loops as Windows does, so the tests cover that relay on Linux.
namespace mirvane {

std::unique_ptr<Engine> startReadinessEngine(std::size_t, std::error_code&) {
    return nullptr;
}

}  // namespace mirvane
