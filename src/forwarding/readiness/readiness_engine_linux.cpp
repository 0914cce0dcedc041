#include "forwarding/readiness/readiness_engine.hpp"
#include "forwarding/readiness/readiness_loop_linux.hpp"
#include "forwarding/readiness/readiness_relay_linux.hpp"
#include "forwarding/shared/loop_engine.hpp"

namespace mirvane {

std::unique_ptr<Engine> startReadinessEngine(std::size_t count) {
    return LoopEngine<ReadinessLoop, acceptOnReadinessLoop>::start(count);
}

}  // namespace mirvane
