#include "forwarding/net/splice_pipe.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.hpp"

namespace mirvane {
namespace {

TEST(SplicePipe, AThreadsPooledPipesAreClosedWhenTheThreadEnds) {
    const int before = testing::openPipeDescriptors(::getpid());
    int whilePooled = 0;
    std::thread loop([&whilePooled] {
        SplicePipe pipe;
        ASSERT_TRUE(pipe.acquire());
        pipe.release();
        // Empty, so it went back to this thread's pool, still open.
        whilePooled = testing::openPipeDescriptors(::getpid());
    });
    loop.join();
    EXPECT_EQ(whilePooled, before + 2);
    EXPECT_EQ(testing::openPipeDescriptors(::getpid()), before);
}

}  // namespace
}  // namespace mirvane
