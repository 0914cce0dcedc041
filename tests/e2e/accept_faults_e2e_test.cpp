// A slot keeps relaying after its accept loop has met accept failures that
// belong to one pending connection or a passing shortage. Runs against the
// test build whose accept(2) fails first (support/accept_faults.cpp).
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace mirvane::testing {
namespace {

TEST(AcceptFailures, ASlotWhoseAcceptsFailedStillRelaysEveryConnectionAfterwards) {
    Server target("127.0.0.1", echoHandler);
    ASSERT_TRUE(target.listening());
    const std::uint16_t port = freePort();
    TempDir dir;
    dir.write("transfer_config.txt",
              configText({{"forwarder0_listen_port", std::to_string(port)},
                          {"forwarder0_target_port", std::to_string(target.port())}}));
    ForwarderProcess forwarder(dir.path());
    ASSERT_TRUE(forwarder.waitUntilRunning()) << forwarder.output();

    // The first connection waits through the failures; it and the ones after
    // it are relayed whole.
    for (int connection = 0; connection < 3; ++connection) {
        Client client("127.0.0.1", port);
        ASSERT_TRUE(client.connected()) << connection;
        const std::string data = randomBytes(50000);
        ASSERT_TRUE(client.sendAll(data)) << connection;
        client.shutdownWrite();
        std::string echoed;
        ASSERT_TRUE(client.readToEnd(echoed, 10s)) << connection;
        EXPECT_EQ(echoed == data, true) << connection;
    }
    EXPECT_EQ(target.accepted(), 3);
    EXPECT_EQ(forwarder.drainOutput(200ms), "");
    EXPECT_TRUE(forwarder.alive());
}

}  // namespace
}  // namespace mirvane::testing
