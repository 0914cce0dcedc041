#include "forwarding/ring/ring_engine.hpp"
#include "forwarding/ring/ring_loop_linux.hpp"
#include "forwarding/ring/ring_relay_linux.hpp"
#include "forwarding/shared/loop_engine.hpp"

namespace mirvane {

std::unique_ptr<Engine> startRingEngine(std::size_t count) {
    // Each ring is set up on the thread that runs it, the only one that may
    // submit to it. All or none: a ring that cannot be had where another
    // could is a kernel that refuses what the relay needs, and the epoll
    // engine serves instead.
    using Rings = LoopEngine<RingLoop, RingListenerWatch, acceptOnRing>;
    std::error_code ignored;
    return Rings::start(count, Rings::Loops::allOrNone, ignored);
}

}  // namespace mirvane
