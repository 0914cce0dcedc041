#include "forwarding/service/engine_choice.hpp"

#include <algorithm>

#include "forwarding/portable/portable_engine.hpp"
#include "forwarding/readiness/readiness_engine.hpp"
#include "forwarding/ring/ring_engine.hpp"
#include "platform/process.hpp"

namespace mirvane {

ChosenEngine startEngine(std::size_t count) {
    count = std::max<std::size_t>(count, 1);
    ChosenEngine chosen;
    chosen.engine = startRingEngine(count);
    if (!chosen.engine) chosen.engine = startReadinessEngine(count, chosen.shortfall);
    if (!chosen.engine) chosen.engine = startPortableEngine(count, chosen.shortfall);
    return chosen;
}

std::size_t defaultLoopCount() {
    return std::clamp<std::size_t>(usableProcessorCount(), 1, 8);
}

}  // namespace mirvane
