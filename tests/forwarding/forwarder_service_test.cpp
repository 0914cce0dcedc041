#include "forwarding/forwarder_service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_support.hpp"

#include <chrono>
#include <thread>

namespace mirvane {
namespace {

ForwarderSetting slot(std::int64_t listenPort, std::string targetIp, std::int64_t targetPort) {
    return {0, "转发器 1", listenPort, std::move(targetIp), targetPort, true};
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
        {slot(1, "127.0.0.1", 65535), ""},
        {slot(65535, "::1", 1), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(startCheckFailure(c.setting), c.failure)
            << c.setting.ListenPort << " " << c.setting.TargetIP << " " << c.setting.TargetPort;
}

class ServiceStart : public ::testing::Test {
  protected:
    ForwarderService& service(std::int64_t listenPort) {
        services.push_back(NewForwarderService(slot(listenPort, "127.0.0.1", 9), loops));
        return *services.back();
    }
    // The loops stop before the services go, and outlive them.
    void TearDown() override {
        loops.stop();
        services.clear();
    }
    EventLoops loops{1};
    std::vector<std::unique_ptr<ForwarderService>> services;
};

TEST_F(ServiceStart, StartsOnceAndASecondStartReturnsFalse) {
    loops.start();
    ForwarderService& started = service(testing::freePort());
    EXPECT_TRUE(started.Start());
    EXPECT_FALSE(started.Start());
    testing::Client client("::1", static_cast<std::uint16_t>(started.ListenPort));
    EXPECT_TRUE(client.connected());
}

TEST_F(ServiceStart, CountsEachConnectionUntilBothOfItsDirectionsHaveEnded) {
    loops.start();
    testing::Server target("127.0.0.1", testing::echoHandler);
    services.push_back(NewForwarderService(
        {0, "转发器 1", testing::freePort(), "127.0.0.1", target.port(), true}, loops));
    ForwarderService& started = *services.back();
    ASSERT_TRUE(started.Start());
    auto countBecomes = [&](std::int64_t expected) {
        for (int i = 0; i < 500 && started.connectionsInProgress() != expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return started.connectionsInProgress() == expected;
    };
    testing::Client client("127.0.0.1", static_cast<std::uint16_t>(started.ListenPort));
    ASSERT_TRUE(client.sendAll("x"));
    std::string echoed;
    ASSERT_TRUE(client.readExactly(1, echoed));
    EXPECT_TRUE(countBecomes(1));
    client.shutdownWrite();
    // Half-closed: the target's direction still runs until the target ends it.
    std::string rest;
    EXPECT_TRUE(client.readToEnd(rest));
    EXPECT_TRUE(countBecomes(0));
}

TEST_F(ServiceStart, FailsWhenAnotherSocketHoldsThePort) {
    loops.start();
    const std::uint16_t port = testing::freePort();
    ASSERT_TRUE(service(port).Start());
    EXPECT_FALSE(service(port).Start());
}

}  // namespace
}  // namespace mirvane
