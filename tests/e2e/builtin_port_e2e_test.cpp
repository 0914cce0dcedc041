// Runs the forwarder on its built-in settings: port 10004 to 127.0.0.1:11004.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"

namespace mirvane::testing {
namespace {

const std::string kFirstRunConsole =
    "[T] transfer_config.txt 未找到。正在创建并使用默认设置。\n"
    "[T] 配置已成功保存到 transfer_config.txt\n"
    "[T] 应用程序已启动。端口转发服务将尝试基于transfer_config.txt自动启动。\n"
    "\n"
    "[T] 尝试自动启动所有已配置的端口转发服务...\n"
    "[T] --- 尝试启动 转发器 1 (已启用自动启动) ---\n"
    "[T] 转发器 1: 服务启动成功！监听 10004 -> 转发至 127.0.0.1:11004\n"
    "[T] --- 转发器 2 (0.0.0.0:10005 -> 127.0.0.1:11005) 未启用自动启动，跳过 ---\n"
    "[T] --- 转发器 3 (0.0.0.0:10006 -> 127.0.0.1:11006) 未启用自动启动，跳过 ---\n"
    "[T] --- 转发器 4 (0.0.0.0:10007 -> 127.0.0.1:11007) 未启用自动启动，跳过 ---\n"
    "[T] 自动启动完成。成功启动 1 个转发服务。\n"
    "[T] \n"
    "应用程序正在运行。关闭窗口即可终止。\n";

const std::string kFirstRunFile =
    "# ==================================\n"
    "# 端口转发配置 (X从0开始计数)\n"
    "# ==================================\n"
    "# 转发器 1 (对应代码中的 forwarder0)\n"
    "forwarder0_listen_port=10004\n"
    "forwarder0_target_ip=127.0.0.1\n"
    "forwarder0_target_port=11004\n"
    "forwarder0_enabled=true\n"
    "\n"
    "# 转发器 2 (对应代码中的 forwarder1)\n"
    "forwarder1_listen_port=10005\n"
    "forwarder1_target_ip=127.0.0.1\n"
    "forwarder1_target_port=11005\n"
    "forwarder1_enabled=false\n"
    "\n"
    "# 转发器 3 (对应代码中的 forwarder2)\n"
    "forwarder2_listen_port=10006\n"
    "forwarder2_target_ip=127.0.0.1\n"
    "forwarder2_target_port=11006\n"
    "forwarder2_enabled=false\n"
    "\n"
    "# 转发器 4 (对应代码中的 forwarder3)\n"
    "forwarder3_listen_port=10007\n"
    "forwarder3_target_ip=127.0.0.1\n"
    "forwarder3_target_port=11007\n"
    "forwarder3_enabled=false\n";

TEST(BuiltInSettings, FirstRunPrintsTheExactConsoleTextWritesTheFileAndForwards10004To11004) {
    Server target("127.0.0.1", echoHandler, 11004);
    ASSERT_TRUE(target.listening()) << "port 11004 is taken on this machine";
    TempDir dir;
    ForwarderProcess forwarder(dir.path());
    ASSERT_TRUE(forwarder.waitUntilRunning()) << forwarder.output();

    EXPECT_EQ(maskTimestamps(afterBanner(forwarder.output())), kFirstRunConsole);
    EXPECT_EQ(dir.read("transfer_config.txt"), kFirstRunFile);
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / "transfer_config.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    for (const char* host : {"127.0.0.1", "::1"}) {
        Client client(host, 10004);
        ASSERT_TRUE(client.connected()) << host;
        const std::string data = randomBytes(100000);
        ASSERT_TRUE(client.sendAll(data));
        client.shutdownWrite();
        std::string echoed;
        EXPECT_TRUE(client.readToEnd(echoed)) << host;
        EXPECT_EQ(echoed == data, true) << host;
    }
    EXPECT_EQ(forwarder.drainOutput(200ms), "");
}

TEST(BuiltInSettings, ASecondRunReadsTheFileItWroteAndLeavesItUnchanged) {
    TempDir dir;
    {
        ForwarderProcess first(dir.path());
        ASSERT_TRUE(first.waitUntilRunning()) << first.output();
    }
    ForwarderProcess second(dir.path());
    ASSERT_TRUE(second.waitUntilRunning()) << second.output();
    const std::string console = maskTimestamps(afterBanner(second.output()));
    EXPECT_TRUE(console.starts_with(
        "[T] 配置已从 transfer_config.txt 加载。\n"
        "[T] 应用程序已启动。端口转发服务将尝试基于transfer_config.txt自动启动。\n"))
        << console;
    EXPECT_NE(console.find("[T] 转发器 1: 服务启动成功！监听 10004 -> 转发至 127.0.0.1:11004\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(dir.read("transfer_config.txt"), kFirstRunFile);
}

}  // namespace
}  // namespace mirvane::testing
