#pragma once

#include <cstddef>
#include <memory>

namespace mirvane {

class ForwarderService;

// Event loops that submit their socket operations to io_uring completion rings,
// one ring and one thread per loop, where the system offers such rings.
class RingEngine {
  public:
    virtual ~RingEngine() = default;

    // Accepts on the listening socket on every ring and relays each connection
    // on the ring that accepted it.
    virtual void serve(ForwarderService& service, int listenerFd) = 0;

    // Ends every ring thread, closing the connections it still relays.
    virtual void stop() = 0;
};

// Starts count ring threads. Null where the system refuses a ring, lacks an
// operation the relay needs, or cannot start a thread: the caller then relays
// with its epoll loops instead, and nothing tells the two apart from outside.
std::unique_ptr<RingEngine> startRingEngine(std::size_t count);

}  // namespace mirvane
