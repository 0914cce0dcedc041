#include "forwarding/service/forwarder_service.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "support/test_support.hpp"

namespace mirvane {
namespace {

ForwarderSetting slot(std::int64_t listenPort, std::string targetIp, std::int64_t targetPort) {
    return {0, "转发器 1", listenPort, std::move(targetIp), targetPort, true, ""};
}

TEST(StartChecks, ReportOnlyTheFirstFailingCheckInOrder) {
    struct Case {
        ForwarderSetting setting;
        std::string failure;
    };
    const std::string incomplete = "转发器 1: 配置不完整，请填写所有端口和IP信息。";
    const std::string range = "转发器 1: 端口号必须在 1 到 65535 之间。";
    const Case cases[] = {
        {slot(0, "127.0.0.1", 80), incomplete},
        {slot(0, "localhost", 70000), incomplete},
        {slot(80, "", 80), incomplete},
        {slot(80, "127.0.0.1", 0), incomplete},
        {slot(65536, "127.0.0.1", 80), range},
        {slot(-1, "127.0.0.1", 80), range},
        {slot(80, "127.0.0.1", 65536), range},
        {slot(80, "localhost", -5), range},
        {slot(80, "localhost", 80), "转发器 1: 无效的目标IP地址: localhost"},
        {slot(80, "127.0.0.01", 80), "转发器 1: 无效的目标IP地址: 127.0.0.01"},
        {slot(80, "[::1]", 80), "转发器 1: 无效的目标IP地址: [::1]"},
        {slot(80, "fe80::1", 80), "转发器 1: 无效的目标IP地址: fe80::1"},
        {slot(80, "FEBF::1", 80), "转发器 1: 无效的目标IP地址: FEBF::1"},
        {slot(80, "169.254.0.1", 80), ""},
        {slot(80, "::ffff:169.254.0.1", 80), ""},
        {slot(1, "127.0.0.1", 65535), ""},
        {slot(65535, "::1", 1), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(startCheckFailure(c.setting), c.failure)
            << c.setting.ListenPort << " " << c.setting.TargetIP << " " << c.setting.TargetPort;
}

// Standard output replaced by a pipe that is full, so that the next console
// line blocks until drain() reads it; the real output is back once it ends.
// Nothing may be asserted meanwhile: a failure's report would block as well.
class BlockedConsole {
  public:
    BlockedConsole() {
        std::fflush(stdout);
        if (::pipe2(ends_, O_CLOEXEC) != 0) return;
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(ends_[1], STDOUT_FILENO);
        ::fcntl(ends_[1], F_SETFL, O_NONBLOCK);
        while (::write(ends_[1], "x", 1) == 1) {
        }
        ::fcntl(ends_[1], F_SETFL, 0);
    }
    ~BlockedConsole() {
        ::dup2(saved_, STDOUT_FILENO);
        for (int fd : {saved_, ends_[0], ends_[1]}) ::close(fd);
    }
    BlockedConsole(const BlockedConsole&) = delete;
    BlockedConsole& operator=(const BlockedConsole&) = delete;

    // Reads what the pipe holds until done() holds.
    void drain(const std::function<bool()>& done) {
        ::fcntl(ends_[0], F_SETFL, O_NONBLOCK);
        char chunk[65536];
        while (!done()) {
            while (::read(ends_[0], chunk, sizeof chunk) > 0) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

  private:
    int ends_[2] = {-1, -1};
    int saved_ = -1;
};

class ServiceStart : public ::testing::Test {
  protected:
    ForwarderService& service(std::int64_t listenPort, std::int64_t targetPort = 9) {
        services.push_back(NewForwarderService(slot(listenPort, "127.0.0.1", targetPort), engine));
        return *services.back();
    }
    // The engine stops before the services go: its connections count
    // themselves in the services.
    void TearDown() override {
        engine.engine->stop();
        services.clear();
    }
    ChosenEngine engine = startEngine(1);
    std::vector<std::unique_ptr<ForwarderService>> services;
};

TEST_F(ServiceStart, StartsOnceAndASecondStartReturnsFalse) {
    ForwarderService& started = service(testing::freePort());
    EXPECT_TRUE(started.Start());
    EXPECT_FALSE(started.Start());
    testing::Client client("::1", static_cast<std::uint16_t>(started.setting().ListenPort));
    EXPECT_TRUE(client.connected());
}

TEST_F(ServiceStart, CountsEachConnectionUntilBothOfItsDirectionsHaveEnded) {
    testing::Server target("127.0.0.1", testing::echoHandler);
    ForwarderService& started = service(testing::freePort(), target.port());
    ASSERT_TRUE(started.Start());
    auto countBecomes = [&](std::int64_t expected) -> ::testing::AssertionResult {
        const auto deadline = std::chrono::steady_clock::now() + testing::kQuietLimit;
        while (started.connectionsInProgress() != expected) {
            if (std::chrono::steady_clock::now() > deadline)
                return ::testing::AssertionFailure()
                       << "awaited clientCount " << expected << ", still "
                       << started.connectionsInProgress();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ::testing::AssertionSuccess();
    };
    testing::Client client("127.0.0.1", static_cast<std::uint16_t>(started.setting().ListenPort));
    ASSERT_TRUE(client.sendAll("x"));
    std::string echoed;
    ASSERT_TRUE(client.readExactly(1, echoed));
    EXPECT_TRUE(countBecomes(1));
    client.shutdownWrite();
    // Half-closed: the target's direction still runs until the target ends it.
    std::string rest;
    ASSERT_TRUE(client.readToEnd(rest));
    EXPECT_TRUE(countBecomes(0));
}

TEST_F(ServiceStart, FailsWhenAnotherSocketHoldsThePort) {
    const std::uint16_t port = testing::freePort();
    ASSERT_TRUE(service(port).Start());
    EXPECT_FALSE(service(port).Start());
}

TEST_F(ServiceStart, AConsoleThatBlocksWhileASlotStartsHoldsUpNoOtherSlotsRelays) {
    testing::Server target("127.0.0.1", testing::echoHandler);
    ForwarderService& relaying = service(testing::freePort(), target.port());
    ASSERT_TRUE(relaying.Start());
    testing::Client client("127.0.0.1", static_cast<std::uint16_t>(relaying.setting().ListenPort));
    ASSERT_TRUE(client.connected());
    const auto secondPort = testing::freePort();
    ForwarderService& starting = service(secondPort);

    bool secondListened = false;
    bool relayedMeanwhile = false;
    std::atomic<bool> startReturned{false};
    bool started = false;
    {
        BlockedConsole console;
        std::thread start([&] {
            started = starting.Start();
            startReturned = true;
        });
        // Once the second slot listens, its start line is about to be written
        // and blocks; the first slot must go on relaying meanwhile.
        for (int i = 0; i < 500 && !secondListened; ++i) {
            secondListened = testing::Client("127.0.0.1", secondPort).connected();
            if (!secondListened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::string echoed;
        relayedMeanwhile =
            client.sendAll("x") && client.readExactly(1, echoed, std::chrono::seconds(3));
        console.drain([&] { return startReturned.load(); });
        start.join();
    }
    EXPECT_TRUE(secondListened) << "the second slot never listened";
    EXPECT_TRUE(relayedMeanwhile) << "no echo within 3 s while a start line waited on the console";
    EXPECT_TRUE(started);
}

}  // namespace
}  // namespace mirvane
