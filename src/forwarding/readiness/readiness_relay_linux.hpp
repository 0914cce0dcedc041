#pragma once

#include "forwarding/readiness/readiness_loop_linux.hpp"
#include "forwarding/shared/loop_engine.hpp"

namespace mirvane {

// Starts the service's accept loop on this readiness loop: it accepts from the
// shared listening socket and relays each connection it accepts on this loop.
LoopAcceptor<ReadinessLoop>* acceptOnReadinessLoop(ReadinessLoop& loop, const ServedSlot& slot,
                                                   NothingShared&);

}  // namespace mirvane
