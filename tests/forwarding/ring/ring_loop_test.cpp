#include "forwarding/ring/ring_loop_linux.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace mirvane {
namespace {

// Streaming directions read into large buffers of their own; a ring lends a
// bounded number of them, so thousands of streaming connections cannot take
// memory without limit, and those beyond the bound read into the ring's
// shared receive buffers.
TEST(RingLoop, LendsABoundedNumberOfBulkBuffersAndLendsAReturnedOneAgain) {
    std::error_code error;
    std::unique_ptr<RingLoop> loop = RingLoop::open(error);
    if (!loop) GTEST_SKIP() << "no io_uring ring here: " << error.message();

    std::vector<char*> lent;
    while (char* buffer = loop->borrowBulkBuffer()) {
        // Each is writable over its whole length (ASan checks the bounds).
        std::memset(buffer, 0x5a, kBulkBufferBytes);
        lent.push_back(buffer);
        ASSERT_LE(lent.size(), 1000u) << "the ring lends without limit";
    }
    EXPECT_EQ(lent.size(), 64u);

    char* returned = lent.back();
    lent.pop_back();
    loop->returnBulkBuffer(returned);
    char* again = loop->borrowBulkBuffer();
    EXPECT_EQ(again, returned) << "the buffer returned last is lent first, still in cache";
    EXPECT_EQ(loop->borrowBulkBuffer(), nullptr);

    lent.push_back(again);
    for (char* buffer : lent) loop->returnBulkBuffer(buffer);
}

}  // namespace
}  // namespace mirvane
