// How the configuration file is read at start and when it is (not) written.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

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

// A name in the directory that exists but cannot be read as a file.
struct UnreadableName {
    std::string kind;
    std::function<void(const std::filesystem::path&)> make;
    std::string error;
};

// Binds a local socket at the path and leaves it there.
void makeSocketFile(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(fd);
}

std::vector<UnreadableName> unreadableNames() {
    std::vector<UnreadableName> names = {
        {"a directory",
         [](const std::filesystem::path& path) {
             std::filesystem::create_directory(path);
             std::ofstream(path / "keep") << "operator data";
         },
         "Is a directory"},
        {"a local socket", makeSocketFile, "No such device or address"},
        {"a link to itself",
         [](const std::filesystem::path& path) { std::filesystem::create_symlink(path, path); },
         "Too many levels of symbolic links"},
    };
    // The superuser reads any file whatever its permissions.
    if (::geteuid() != 0)
        names.push_back({"a file without read permission",
                         [](const std::filesystem::path& path) {
                             std::ofstream(path) << "forwarder0_enabled=true\n";
                             std::filesystem::permissions(path, std::filesystem::perms::none);
                         },
                         "Permission denied"});
    return names;
}

TEST(ConfigFile, AnExistingFileThatCannotBeReadAtAllIsReportedLeftAloneAndStartsNoSlot) {
    for (const UnreadableName& name : unreadableNames()) {
        TempDir dir;
        const std::filesystem::path path = dir.path() / "transfer_config.txt";
        name.make(path);
        const std::filesystem::file_type before = std::filesystem::symlink_status(path).type();
        ForwarderProcess forwarder(dir.path());
        const std::string console = consoleOf(forwarder);
        EXPECT_EQ(
            console,
            "[T] 读取配置时出错: " + name.error + "\n" + kStartedLine +
                "\n"
                "[T] 尝试自动启动所有已配置的端口转发服务...\n"
                "[T] --- 转发器 1 (0.0.0.0:10004 -> 127.0.0.1:11004) 未启用自动启动，跳过 ---\n"
                "[T] --- 转发器 2 (0.0.0.0:10005 -> 127.0.0.1:11005) 未启用自动启动，跳过 ---\n"
                "[T] --- 转发器 3 (0.0.0.0:10006 -> 127.0.0.1:11006) 未启用自动启动，跳过 ---\n"
                "[T] --- 转发器 4 (0.0.0.0:10007 -> 127.0.0.1:11007) 未启用自动启动，跳过 ---\n"
                "[T] 自动启动完成。成功启动 0 个转发服务。\n"
                "[T] \n"
                "应用程序正在运行。关闭窗口即可终止。\n")
            << name.kind;
        EXPECT_EQ(forwarder.drainOutput(200ms), "") << name.kind;
        EXPECT_TRUE(forwarder.alive()) << name.kind;
        // Left as it was: not replaced by a file of the built-in settings.
        EXPECT_EQ(std::filesystem::symlink_status(path).type(), before) << name.kind;
        if (before == std::filesystem::file_type::directory) {
            EXPECT_EQ(readFile(path / "keep"), "operator data");
        }
    }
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
