#include "forwarding/readiness/readiness_engine.hpp"
#include "forwarding/readiness/readiness_loop_linux.hpp"
#include "forwarding/readiness/readiness_relay_linux.hpp"
#include "forwarding/shared/loop_engine.hpp"

namespace mirvane {

std::unique_ptr<Engine> startReadinessEngine(std::size_t count, std::error_code& shortfall) {
    // As many as the system lets it make: a loop whose descriptors or thread
    // cannot be had is left out instead of leaving the slots unserved.
    using Loops = LoopEngine<ReadinessLoop, NothingShared, acceptOnReadinessLoop>;
    return Loops::start(count, Loops::Loops::asManyAsCanBeMade, shortfall);
}

}  // namespace mirvane
