#pragma once

#include "forwarding/shared/ring_engine.hpp"
#include "forwarding/ring/ring_loop_linux.hpp"

namespace mirvane {

// Starts the service's accept loop on this ring: it accepts from the shared
// listening socket and relays each connection it accepts on this ring.
void acceptOnRing(RingLoop& loop, const RingService& service);

}  // namespace mirvane
