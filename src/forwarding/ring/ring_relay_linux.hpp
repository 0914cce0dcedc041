#pragma once

#include "forwarding/ring/ring_loop_linux.hpp"
#include "forwarding/shared/loop_engine.hpp"

namespace mirvane {

// Starts the service's accept loop on this ring: it accepts from the shared
// listening socket and relays each connection it accepts on this ring.
LoopAcceptor<RingLoop>* acceptOnRing(RingLoop& loop, const ServedSlot& slot);

}  // namespace mirvane
