// A shortage of memory while clients connect is a passing failure: the
// connections it hits are closed, the process and the relays it already
// runs go on, and the slot accepts again once memory is back. Runs against
// the test build whose allocations fail for a second on SIGRTMIN
// (support/alloc_faults.cpp).
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <vector>

#include "support/test_support.hpp"

namespace mirvane::testing {
namespace {

struct Engine {
    const char* name;
    std::vector<std::string> launcher;
};

class MemoryShortage : public ::testing::TestWithParam<Engine> {};

TEST_P(MemoryShortage, ClosesTheClientsItHitsAndTheSlotAndItsRunningRelaysGoOn) {
    Server target("127.0.0.1", echoHandler);
    const std::uint16_t port = freePort();
    TempDir dir;
    dir.write("transfer_config.txt",
              configText({{"forwarder0_listen_port", std::to_string(port)},
                          {"forwarder0_target_port", std::to_string(target.port())}}));
    ForwarderOptions options;
    options.launcher = GetParam().launcher;
    ForwarderProcess forwarder(dir.path(), options);
    ASSERT_TRUE(forwarder.waitUntilRunning()) << forwarder.output();
    Client running("127.0.0.1", port);
    std::string echoed;
    ASSERT_TRUE(running.sendAll("before"));
    ASSERT_TRUE(running.readExactly(6, echoed));

    ::kill(forwarder.pid(), SIGRTMIN);
    // Clients arriving while nothing can be allocated: each is closed or
    // waits, none may bring the process down.
    std::vector<std::unique_ptr<Client>> arrivals;
    for (int i = 0; i < 50; ++i) {
        arrivals.push_back(std::make_unique<Client>(i % 2 ? "::1" : "127.0.0.1", port));
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(forwarder.alive()) << "the shortage ended the process: " << forwarder.output();

    echoed.clear();
    ASSERT_TRUE(running.sendAll("after"));
    EXPECT_TRUE(running.readExactly(5, echoed)) << "the relay that ran before the shortage";
    for (int i = 0; i < 3; ++i) {
        Client client(i % 2 ? "::1" : "127.0.0.1", port);
        const std::string data = randomBytes(100000);
        std::string back;
        ASSERT_TRUE(client.sendAll(data)) << i;
        client.shutdownWrite();
        ASSERT_TRUE(client.readToEnd(back)) << "a new client after the shortage, " << i;
        EXPECT_TRUE(sameBytes(data, back));
    }
    EXPECT_EQ(forwarder.drainOutput(50ms), "");
}

INSTANTIATE_TEST_SUITE_P(EachEngine, MemoryShortage,
                         ::testing::Values(Engine{"IoUring", {}},
                                           Engine{"Epoll", {MIRVANE_WITHOUT_IO_URING, "EPERM"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirvane::testing
