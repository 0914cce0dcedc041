#include "forwarding/ring/ring_engine.hpp"
#include "forwarding/ring/ring_loop_linux.hpp"
#include "forwarding/ring/ring_relay_linux.hpp"
#include "forwarding/shared/loop_engine.hpp"

namespace mirvane {

std::unique_ptr<Engine> startRingEngine(std::size_t count) {
    // Each ring is set up on the thread that runs it, the only one that may
    // submit to it.
    return LoopEngine<RingLoop, acceptOnRing>::start(count);
}

}  // namespace mirvane
