// How the configuration file is read at start and when it is (not) written.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.hpp"

namespace mirvane::testing {
namespace {

const std::string kStartedLine =
    "[T] 应用程序已启动。端口转发服务将尝试基于transfer_config.txt自动启动。\n";

std::string consoleOf(ForwarderProcess& forwarder) {
    EXPECT_TRUE(forwarder.waitUntilRunning()) << forwarder.output();
    return maskTimestamps(afterBanner(forwarder.output()));
}

TEST(ConfigFile, AnEmptyFileChangesNothingAndIsReportedAsLoaded) {
    TempDir dir;
    dir.write("transfer_config.txt", "");
    ForwarderProcess forwarder(dir.path());
    const std::string console = consoleOf(forwarder);
    EXPECT_TRUE(console.starts_with("[T] 配置已从 transfer_config.txt 加载。\n" + kStartedLine))
        << console;
    EXPECT_NE(console.find("[T] --- 尝试启动 转发器 1 (已启用自动启动) ---\n"), std::string::npos);
    EXPECT_EQ(dir.read("transfer_config.txt"), "");
}

TEST(ConfigFile, AnOverlongLineIsReportedAndTheLinesBeforeItStillApply) {
    TempDir dir;
    const std::string port = std::to_string(freePort());
    const std::string text = "forwarder0_listen_port=" + port + "\r\n" + std::string(70000, 'x') +
                             "\nforwarder0_target_port=1\n";
    dir.write("transfer_config.txt", text);
    ForwarderProcess forwarder(dir.path());
    const std::string console = consoleOf(forwarder);
    EXPECT_TRUE(console.starts_with("[T] 读取配置时出错: ")) << console;
    EXPECT_EQ(console.find("加载。"), std::string::npos) << console;
    EXPECT_NE(console.find("监听 " + port + " -> 转发至 127.0.0.1:11004\n"), std::string::npos)
        << console;
    EXPECT_EQ(dir.read("transfer_config.txt"), text);
}

TEST(ConfigFile, AnExistingNameThatCannotBeReadIsReportedAndLeftAlone) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "transfer_config.txt");
    dir.write("transfer_config.txt/keep", "operator data");
    ForwarderProcess forwarder(dir.path());
    const std::string console = consoleOf(forwarder);
    EXPECT_TRUE(console.starts_with("[T] 读取配置时出错: Is a directory\n" + kStartedLine))
        << console;
    EXPECT_EQ(console.find("未找到"), std::string::npos) << console;
    EXPECT_EQ(console.find("保存"), std::string::npos) << console;
    EXPECT_EQ(readFile(dir.path() / "transfer_config.txt" / "keep"), "operator data");
    // The built-in settings apply.
    EXPECT_NE(console.find("[T] --- 尝试启动 转发器 1 (已启用自动启动) ---\n"), std::string::npos);
}

TEST(ConfigFile, AFailedFirstRunSaveIsReportedAndTheBuiltInSettingsStillRun) {
    TempDir dir;
    // A dangling link: the name does not open, and creating it must not follow the link.
    std::filesystem::create_symlink(dir.path() / "elsewhere" / "x",
                                    dir.path() / "transfer_config.txt");
    ForwarderProcess forwarder(dir.path());
    const std::string console = consoleOf(forwarder);
    EXPECT_TRUE(
        console.starts_with("[T] transfer_config.txt 未找到。正在创建并使用默认设置。\n"
                            "[T] 保存配置时出错: File exists\n" +
                            kStartedLine))
        << console;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

TEST(ConfigFile, CrlfLinesBlanksAndLetterCaseAreReadAsTheOperatorMeansThem) {
    TempDir dir;
    const std::string port = std::to_string(freePort());
    dir.write("transfer_config.txt",
              "# comment\r\n"
              "  forwarder0_enabled = false \r\n"
              "\tforwarder2_listen_port\t=\t" +
                  port +
                  "\r\n"
                  "forwarder2_target_ip = ::1\r\n"
                  "forwarder2_target_port=+9\r\n"
                  "forwarder2_enabled = TRUE\r\n"
                  "Forwarder3_enabled=true\r\n"
                  "forwarder4_enabled=true\r\n");
    ForwarderProcess forwarder(dir.path());
    const std::string console = consoleOf(forwarder);
    EXPECT_NE(console.find(
                  "[T] --- 转发器 1 (0.0.0.0:10004 -> 127.0.0.1:11004) 未启用自动启动，跳过 ---\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("[T] 转发器 3: 服务启动成功！监听 " + port + " -> 转发至 ::1:9\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find(
                  "[T] --- 转发器 4 (0.0.0.0:10007 -> 127.0.0.1:11007) 未启用自动启动，跳过 ---\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("成功启动 1 个转发服务。"), std::string::npos) << console;
}

}  // namespace
}  // namespace mirvane::testing
