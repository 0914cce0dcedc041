// Relay buffers and splice pipes go back to their thread's pool from
// destructors, which must not throw: one given back during a memory shortage
// is kept or let go, and never needs memory of its own. The pools are
// checked on fresh threads, whose pools are still empty, with every C++
// allocation failing while the buffers and pipes come back.
#include <gtest/gtest.h>

#include <array>
#include <new>
#include <optional>
#include <thread>

#include "forwarding/net/splice_pipe.hpp"
#include "forwarding/shared/relay_buffer.hpp"
#include "support/allocation_switch.hpp"

namespace mirvane {
namespace {

// Runs what on a thread of its own, so that it starts with empty pools.
template <typename What>
void onAFreshThread(What what) {
    std::thread thread(what);
    thread.join();
}

TEST(PoolsUnderAShortage, RelayBuffersGivenBackDuringAShortageAreKeptForReuse) {
    bool reusedWithoutMemory = false;
    onAFreshThread([&reusedWithoutMemory] {
        std::array<std::optional<RelayBuffer>, 4> buffers;
        for (auto& buffer : buffers) buffer.emplace();
        testing::setAllocationsFail(true);
        for (auto& buffer : buffers) buffer.reset();
        // Kept by the pool, so a buffer can be had while the shortage lasts.
        try {
            RelayBuffer again;
            reusedWithoutMemory = again.data() != nullptr;
        } catch (const std::bad_alloc&) {
        }
        testing::setAllocationsFail(false);
    });
    EXPECT_TRUE(reusedWithoutMemory);
}

TEST(PoolsUnderAShortage, SplicePipesGivenBackDuringAShortageAreKeptForReuse) {
    bool reusedWithoutMemory = false;
    onAFreshThread([&reusedWithoutMemory] {
        std::array<SplicePipe, 2> pipes;
        for (auto& pipe : pipes)
            if (!pipe.acquire()) return;
        testing::setAllocationsFail(true);
        for (auto& pipe : pipes) pipe.release();
        SplicePipe again;
        reusedWithoutMemory = again.acquire();
        testing::setAllocationsFail(false);
    });
    EXPECT_TRUE(reusedWithoutMemory);
}

}  // namespace
}  // namespace mirvane
