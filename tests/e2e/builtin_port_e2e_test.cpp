// Runs the forwarder on its built-in settings: port 10004 to 127.0.0.1:11004.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/first_run_texts.hpp"
#include "support/test_support.hpp"

namespace mirvane::testing {
namespace {

TEST(BuiltInSettings, FirstRunPrintsTheExactConsoleTextWritesTheFileAndForwards10004To11004) {
    Server target("127.0.0.1", echoHandler, 11004);
    ASSERT_TRUE(target.listening()) << "port 11004 is taken on this machine";
    TempDir dir;
    ForwarderProcess forwarder(dir.path());
    ASSERT_TRUE(forwarder.waitUntilRunning()) << forwarder.output();

    EXPECT_EQ(maskTimestamps(afterBanner(forwarder.output())), firstRunConsole());
    EXPECT_EQ(dir.read("transfer_config.txt"), firstRunFile());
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
        ASSERT_TRUE(client.readToEnd(echoed)) << host;
        EXPECT_TRUE(sameBytes(data, echoed)) << host;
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
    EXPECT_EQ(dir.read("transfer_config.txt"), firstRunFile());
}

}  // namespace
}  // namespace mirvane::testing
