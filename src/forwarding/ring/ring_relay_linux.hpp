#pragma once

#include <system_error>

#include "forwarding/ring/ring_loop_linux.hpp"
#include "forwarding/shared/loop_engine.hpp"

namespace mirvane {

// What the rings serving one slot share: one epoll descriptor that watches
// the slot's listener. Each ring waits on it, never on the listener itself:
// an operation a ring holds keeps its file open until the kernel has torn
// the ring down, which after a crash is well after the process has been
// reaped, while an epoll watch holds no listener open. The listener is made
// non-blocking, as several rings accept from its one queue.
class RingListenerWatch {
  public:
    RingListenerWatch(const ServedSlot& slot, std::error_code& error);
    ~RingListenerWatch();
    RingListenerWatch(const RingListenerWatch&) = delete;
    RingListenerWatch& operator=(const RingListenerWatch&) = delete;

    // Readable while the listener has a connection waiting.
    int descriptor() const { return epoll_; }

  private:
    int epoll_ = -1;
};

// Starts the service's accept loop on this ring: it accepts from the shared
// listening socket and relays each connection it accepts on this ring.
LoopAcceptor<RingLoop>* acceptOnRing(RingLoop& loop, const ServedSlot& slot,
                                     RingListenerWatch& watch);

}  // namespace mirvane
