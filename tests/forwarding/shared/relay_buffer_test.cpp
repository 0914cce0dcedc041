#include "forwarding/shared/relay_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace mirvane {
namespace {

// Streaming directions read into large buffers of their own; a loop thread
// lends a bounded number of them, so thousands of streaming connections
// cannot take memory without limit, and those beyond the bound read into the
// smaller relay buffers. Run on a thread of its own, as a loop's pool is its
// thread's.
TEST(BulkBuffers, ALoopThreadLendsABoundedNumberAndLendsAReturnedOneAgain) {
    std::thread loop([] {
        std::vector<char*> lent;
        while (char* buffer = borrowBulkBuffer()) {
            // Each is writable over its whole length (ASan checks the bounds).
            std::memset(buffer, 0x5a, kBulkBufferBytes);
            lent.push_back(buffer);
            ASSERT_LE(lent.size(), 1000u) << "the pool lends without limit";
        }
        EXPECT_EQ(lent.size(), kBulkBuffersLent);

        char* returned = lent.back();
        lent.pop_back();
        char* handedBack = returned;
        returnBulkBuffer(handedBack);
        EXPECT_EQ(handedBack, nullptr) << "the holder still points at a buffer it gave back";
        char* again = borrowBulkBuffer();
        EXPECT_EQ(again, returned) << "the buffer returned last is lent first, still in cache";
        EXPECT_EQ(borrowBulkBuffer(), nullptr);

        lent.push_back(again);
        for (char* buffer : lent) returnBulkBuffer(buffer);
    });
    loop.join();
}

TEST(RelayBuffers, CountWhatTheirThreadLendsUntilGivenBack) {
    std::thread loop([] {
        const long before = relayBuffersLentOnThisThread();
        {
            RelayBuffer first;
            RelayBuffer second(std::move(first));
            std::memset(second.data(), 0x5a, RelayBuffer::size());
            EXPECT_EQ(relayBuffersLentOnThisThread(), before + 1);
            second.release();
            EXPECT_EQ(relayBuffersLentOnThisThread(), before);
        }
        EXPECT_EQ(relayBuffersLentOnThisThread(), before);
    });
    loop.join();
}

}  // namespace
}  // namespace mirvane
