// Which way the Linux relay moves bytes: small messages are always copied;
// bulk transfers are spliced through kernel pipes by the io_uring engine, and
// by the epoll engine only in a build that has it splice.
#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.hpp"

namespace mirvane::testing {
namespace {

// Whether the binary under test splices bulk transfers on epoll.
const bool kExpectSplicing = builtTo("MIRVANE_TEST_EXPECT_SPLICE", MIRVANE_EXPECT_SPLICE);

TEST(RelayPath, SmallMessagesAreCopiedAndBulkTransfersTakeTheBuiltInPath) {
    Server target("127.0.0.1", echoHandler);
    TempDir dir;
    const std::uint16_t port = freePort();
    dir.write("transfer_config.txt",
              configText({{"forwarder0_listen_port", std::to_string(port)},
                          {"forwarder0_target_port", std::to_string(target.port())}}));
    ForwarderProcess forwarder(dir.path());
    ASSERT_TRUE(forwarder.waitUntilRunning()) << forwarder.output();
    const bool splices = forwarder.ringDescriptors() > 0 || kExpectSplicing;
    auto pipes = [&] { return forwarder.openDescriptors() - forwarder.openNonPipeDescriptors(); };
    const int pipesAtStart = pipes();

    Client chatty("127.0.0.1", port);
    for (int i = 0; i < 20; ++i) {
        const std::string message = "message " + std::to_string(i);
        ASSERT_TRUE(chatty.sendAll(message));
        std::string echoed;
        ASSERT_TRUE(chatty.readExactly(message.size(), echoed));
        EXPECT_EQ(echoed, message);
    }
    EXPECT_EQ(pipes(), pipesAtStart) << "small messages should take the copy path";

    Client bulk("::1", port);
    const std::string data = randomBytes(16 * 1024 * 1024);
    std::thread writer([&] {
        bulk.sendAll(data);
        bulk.shutdownWrite();
    });
    std::string echoed;
    const ::testing::AssertionResult ended = bulk.readToEnd(echoed);
    writer.join();
    ASSERT_TRUE(ended) << "the bulk echo";
    EXPECT_TRUE(sameBytes(data, echoed));
    // Pipes used for splicing stay pooled, empty, for the next burst.
    if (splices) {
        EXPECT_GT(pipes(), pipesAtStart) << "a bulk transfer should have been spliced";
    } else {
        EXPECT_EQ(pipes(), pipesAtStart) << "this build should copy bulk transfers";
    }
}

}  // namespace
}  // namespace mirvane::testing
