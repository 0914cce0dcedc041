// Start-up reports for configured slots: each check, listen failures, skipped slots.
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace mirvane::testing {
namespace {

const std::string kLoaded =
    "[T] 配置已从 transfer_config.txt 加载。\n"
    "[T] 应用程序已启动。端口转发服务将尝试基于transfer_config.txt自动启动。\n"
    "\n"
    "[T] 尝试自动启动所有已配置的端口转发服务...\n";
const std::string kRunning = "[T] \n应用程序正在运行。关闭窗口即可终止。\n";

// A config whose four slots are disabled unless the entries say otherwise.
std::string slotsConfig(const std::string& entries) {
    return "forwarder0_enabled=false\nforwarder1_enabled=false\n"
           "forwarder2_enabled=false\nforwarder3_enabled=false\n" +
           entries;
}

// Runs the forwarder on the config; returns its console text after the banner.
std::string startUp(const std::string& config) {
    TempDir dir;
    dir.write("transfer_config.txt", config);
    ForwarderProcess forwarder(dir.path());
    EXPECT_TRUE(forwarder.waitUntilRunning()) << forwarder.output();
    EXPECT_TRUE(forwarder.alive());
    return maskTimestamps(afterBanner(forwarder.output()));
}

std::string skipLine(int slot, const std::string& listen, const std::string& ip,
                     const std::string& port) {
    return "[T] --- 转发器 " + std::to_string(slot) + " (0.0.0.0:" + listen + " -> " + ip + ":" +
           port + ") 未启用自动启动，跳过 ---\n";
}

TEST(StartUp, AllSlotsDisabledPrintsFourSkipLinesAndKeepsRunning) {
    EXPECT_EQ(startUp(slotsConfig("")), kLoaded + skipLine(1, "10004", "127.0.0.1", "11004") +
                                            skipLine(2, "10005", "127.0.0.1", "11005") +
                                            skipLine(3, "10006", "127.0.0.1", "11006") +
                                            skipLine(4, "10007", "127.0.0.1", "11007") +
                                            "[T] 自动启动完成。成功启动 0 个转发服务。\n" +
                                            kRunning);
}

TEST(StartUp, ADisabledSlotShowsItsValuesUncheckedWithoutAnError) {
    const std::string console = startUp(slotsConfig(
        "forwarder2_listen_port=0\nforwarder2_target_ip=\nforwarder2_target_port=-5\n"));
    EXPECT_NE(console.find(skipLine(3, "0", "", "-5")), std::string::npos) << console;
    EXPECT_EQ(console.find("配置不完整"), std::string::npos) << console;
}

TEST(StartUp, EachFailedCheckIsReportedThenTheAutoStartFailure) {
    struct Case {
        std::string listenPort;
        std::string targetIp;
        std::string targetPort;
        std::string reason;
    };
    const Case cases[] = {
        {"0", "127.0.0.1", "80", "配置不完整，请填写所有端口和IP信息。"},
        {"20001", "", "80", "配置不完整，请填写所有端口和IP信息。"},
        {"65536", "127.0.0.1", "80", "端口号必须在 1 到 65535 之间。"},
        {"-1", "127.0.0.1", "80", "端口号必须在 1 到 65535 之间。"},
        {"20001", "localhost", "80", "无效的目标IP地址: localhost"},
        {"20001", "127.0.0.01", "80", "无效的目标IP地址: 127.0.0.01"},
        {"20001", "[::1]", "80", "无效的目标IP地址: [::1]"},
        {"20001", "fe80::1", "80", "无效的目标IP地址: fe80::1"},
        {"20001", "10.0.0.5 # note", "80", "无效的目标IP地址: 10.0.0.5 # note"},
    };
    for (const Case& c : cases) {
        const std::string console =
            startUp(slotsConfig("forwarder1_enabled=true\nforwarder1_listen_port=" + c.listenPort +
                                "\nforwarder1_target_ip=" + c.targetIp +
                                "\nforwarder1_target_port=" + c.targetPort + "\n"));
        const std::string expected =
            "[T] --- 尝试启动 转发器 2 (已启用自动启动) ---\n"
            "[T] 转发器 2: " +
            c.reason +
            "\n"
            "[T] 转发器 2: 自动启动失败。\n";
        EXPECT_NE(console.find(expected), std::string::npos) << console;
        EXPECT_NE(console.find("成功启动 0 个转发服务。"), std::string::npos) << console;
    }
}

TEST(StartUp, APortHeldByAnotherSocketFailsWithThePlatformErrorAndOthersStillStart) {
    Server holder("127.0.0.1", echoHandler);
    const std::string taken = std::to_string(holder.port());
    const std::uint16_t free = freePort();
    const std::string console =
        startUp(slotsConfig("forwarder0_enabled=true\nforwarder0_listen_port=" + taken +
                            "\n"
                            "forwarder3_enabled=true\nforwarder3_listen_port=" +
                            std::to_string(free) + "\n"));
    EXPECT_NE(console.find("[T] 转发器 1: 无法启动监听服务，端口可能已被占用: " + taken +
                           " - Address already in use\n[T] 转发器 1: 自动启动失败。\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("[T] 转发器 4: 服务启动成功！监听 " + std::to_string(free) +
                           " -> 转发至 127.0.0.1:11007\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("成功启动 1 个转发服务。"), std::string::npos) << console;
}

TEST(StartUp, TwoEnabledSlotsOnOnePortStartTheFirstAndFailTheSecond) {
    const std::string port = std::to_string(freePort());
    const std::string console =
        startUp(slotsConfig("forwarder0_enabled=true\nforwarder0_listen_port=" + port +
                            "\n"
                            "forwarder1_enabled=true\nforwarder1_listen_port=" +
                            port + "\n"));
    EXPECT_NE(console.find("[T] 转发器 1: 服务启动成功！监听 " + port), std::string::npos)
        << console;
    EXPECT_NE(console.find("[T] 转发器 2: 无法启动监听服务，端口可能已被占用: " + port + " - "),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("[T] 转发器 2: 自动启动失败。\n"), std::string::npos) << console;
    EXPECT_NE(console.find("成功启动 1 个转发服务。"), std::string::npos) << console;
}

TEST(StartUp, TheStartLineShowsTheTargetTextAsStored) {
    const std::string port = std::to_string(freePort());
    const std::string console =
        startUp(slotsConfig("forwarder0_enabled=TRUE\nforwarder0_listen_port=+" + port +
                            "\nforwarder0_target_ip=::ffff:127.0.0.1\nforwarder0_target_port=1\n"));
    EXPECT_NE(console.find("[T] 转发器 1: 服务启动成功！监听 " + port +
                           " -> 转发至 ::ffff:127.0.0.1:1\n"),
              std::string::npos)
        << console;
}

}  // namespace
}  // namespace mirvane::testing
