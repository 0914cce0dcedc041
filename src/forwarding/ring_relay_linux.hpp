#pragma once

#include "forwarding/ring_loop_linux.hpp"

namespace mirvane {

class ForwarderService;

// Starts the service's accept loop on this ring: it accepts from the shared
// listening socket and relays each connection it accepts on this ring.
void acceptOnRing(RingLoop& loop, ForwarderService& service, int listenerFd);

}  // namespace mirvane
