// Start-up under open-file limits from almost nothing upward: whatever could
// not be made is reported on the slot's own lines, the console text keeps its
// shape, and the program keeps running.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace mirvane::testing {
namespace {

// Limits from 4 (the dynamic loader needs the fourth) to plenty.
constexpr int kLimits[] = {4, 5, 6, 7, 8, 9, 10, 11, 12, 16, 24, 64};

// Replaces the system's reason at the end of each failure line with
// "<reason>"; a line whose reason is empty keeps its shape and so fails.
std::string maskReasons(const std::string& console) {
    constexpr std::string_view kBeforeReason[] = {
        "保存配置时出错: ", "读取配置时出错: ", "端口可能已被占用: "};
    std::string masked;
    std::size_t at = 0;
    while (at < console.size()) {
        std::size_t end = console.find('\n', at);
        if (end == std::string::npos) end = console.size();
        std::string line = console.substr(at, end - at);
        for (std::string_view marker : kBeforeReason) {
            std::size_t reason = line.find(marker);
            if (reason == std::string::npos) continue;
            reason += marker.size();
            // The listen failure names the port before its reason.
            if (marker == kBeforeReason[2]) {
                reason = line.find(" - ", reason);
                if (reason == std::string::npos) continue;
                reason += 3;
            }
            if (reason < line.size()) line = line.substr(0, reason) + "<reason>";
        }
        masked += line + console.substr(end, 1);
        at = end + 1;
    }
    return masked;
}

const std::string kStartedThenTrying =
    "[T] 应用程序已启动。端口转发服务将尝试基于transfer_config.txt自动启动。\n\n"
    "[T] 尝试自动启动所有已配置的端口转发服务...\n";
const std::string kSkippedTwoToFour =
    "[T] --- 转发器 2 (0.0.0.0:10005 -> 127.0.0.1:11005) 未启用自动启动，跳过 ---\n"
    "[T] --- 转发器 3 (0.0.0.0:10006 -> 127.0.0.1:11006) 未启用自动启动，跳过 ---\n"
    "[T] --- 转发器 4 (0.0.0.0:10007 -> 127.0.0.1:11007) 未启用自动启动，跳过 ---\n";
const std::string kRunning = "[T] \n应用程序正在运行。关闭窗口即可终止。\n";

// Slot 1 on its listen port to its target, the other slots skipped, and the
// summary: either slot 1 started, or it reports why it cannot listen.
std::vector<std::string> firstSlotOutcomes(const std::string& listenPort,
                                           const std::string& target) {
    const std::string attempt = "[T] --- 尝试启动 转发器 1 (已启用自动启动) ---\n";
    return {
        attempt + "[T] 转发器 1: 服务启动成功！监听 " + listenPort + " -> 转发至 " + target + "\n" +
            kSkippedTwoToFour + "[T] 自动启动完成。成功启动 1 个转发服务。\n",
        attempt + "[T] 转发器 1: 无法启动监听服务，端口可能已被占用: " + listenPort +
            " - <reason>\n[T] 转发器 1: 自动启动失败。\n" + kSkippedTwoToFour +
            "[T] 自动启动完成。成功启动 0 个转发服务。\n",
    };
}

// True when the console, reasons masked, is one of the texts.
bool isOneOf(const std::string& console, const std::vector<std::string>& texts) {
    return std::find(texts.begin(), texts.end(), maskReasons(console)) != texts.end();
}

// Runs the forwarder under the limit; returns its console after the banner,
// once it has shown that it keeps running and prints nothing more.
std::string startUpUnder(int limit, const TempDir& dir) {
    ForwarderOptions options;
    options.openFileLimit = limit;
    ForwarderProcess forwarder(dir.path(), options);
    EXPECT_TRUE(forwarder.waitUntilRunning()) << "limit " << limit << "\n" << forwarder.output();
    EXPECT_EQ(forwarder.drainOutput(300ms), "") << "limit " << limit;
    EXPECT_TRUE(forwarder.alive()) << "limit " << limit;
    return maskTimestamps(afterBanner(forwarder.output()));
}

TEST(DescriptorLimits, AFirstRunKeepsItsShapeAndRunsOnWhateverCouldNotBeMade) {
#ifdef MIRVANE_TEST_UNDER_UBSAN
    GTEST_SKIP() << "UBSan needs a descriptor of its own to check a dynamic type";
#endif
    // The file is created, or its saving fails; the built-in slot starts or
    // reports why it cannot listen.
    std::vector<std::string> texts;
    for (const std::string saved :
         {"[T] 配置已成功保存到 transfer_config.txt\n", "[T] 保存配置时出错: <reason>\n"})
        for (const std::string& slot : firstSlotOutcomes("10004", "127.0.0.1:11004"))
            texts.push_back("[T] transfer_config.txt 未找到。正在创建并使用默认设置。\n" + saved +
                            kStartedThenTrying + slot + kRunning);
    for (int limit : kLimits) {
        TempDir dir;
        const std::string console = startUpUnder(limit, dir);
        EXPECT_TRUE(isOneOf(console, texts)) << "limit " << limit << "\n" << console;
    }
}

TEST(DescriptorLimits, WithNoEventLoopTheSlotReportsTheListenFailureAndTheProgramRunsOn) {
#ifdef MIRVANE_TEST_UNDER_UBSAN
    GTEST_SKIP() << "UBSan needs a descriptor of its own to check a dynamic type";
#endif
    // One descriptor beyond the standard streams: too few for any event loop,
    // enough to write the configuration file.
    TempDir dir;
    const std::string console = startUpUnder(4, dir);
    EXPECT_EQ(console,
              "[T] transfer_config.txt 未找到。正在创建并使用默认设置。\n"
              "[T] 配置已成功保存到 transfer_config.txt\n"
              "[T] 应用程序已启动。端口转发服务将尝试基于transfer_config.txt自动启动。\n"
              "\n"
              "[T] 尝试自动启动所有已配置的端口转发服务...\n"
              "[T] --- 尝试启动 转发器 1 (已启用自动启动) ---\n"
              "[T] 转发器 1: 无法启动监听服务，端口可能已被占用: 10004 - Too many open files\n"
              "[T] 转发器 1: 自动启动失败。\n"
              "[T] --- 转发器 2 (0.0.0.0:10005 -> 127.0.0.1:11005) 未启用自动启动，跳过 ---\n"
              "[T] --- 转发器 3 (0.0.0.0:10006 -> 127.0.0.1:11006) 未启用自动启动，跳过 ---\n"
              "[T] --- 转发器 4 (0.0.0.0:10007 -> 127.0.0.1:11007) 未启用自动启动，跳过 ---\n"
              "[T] 自动启动完成。成功启动 0 个转发服务。\n"
              "[T] \n"
              "应用程序正在运行。关闭窗口即可终止。\n");
}

TEST(DescriptorLimits, AnOperatorsFileIsReadAndAppliedOrReportedAndNothingIsStarted) {
#ifdef MIRVANE_TEST_UNDER_UBSAN
    GTEST_SKIP() << "UBSan needs a descriptor of its own to check a dynamic type";
#endif
    const std::string port = std::to_string(freePort());
    TempDir dir;
    dir.write("transfer_config.txt",
              configText({{"forwarder0_listen_port", port}, {"forwarder0_target_port", "9"}}));
    // Read: the operator's slot starts or reports why it cannot listen.
    // Not read at all: no slot starts, each shows its built-in values.
    std::vector<std::string> texts;
    for (const std::string& slot : firstSlotOutcomes(port, "127.0.0.1:9"))
        texts.push_back("[T] 配置已从 transfer_config.txt 加载。\n" + kStartedThenTrying + slot +
                        kRunning);
    texts.push_back(
        "[T] 读取配置时出错: <reason>\n" + kStartedThenTrying +
        "[T] --- 转发器 1 (0.0.0.0:10004 -> 127.0.0.1:11004) 未启用自动启动，跳过 ---\n" +
        kSkippedTwoToFour + "[T] 自动启动完成。成功启动 0 个转发服务。\n" + kRunning);
    for (int limit : kLimits) {
        const std::string console = startUpUnder(limit, dir);
        EXPECT_TRUE(isOneOf(console, texts)) << "limit " << limit << "\n" << console;
    }
}

}  // namespace
}  // namespace mirvane::testing
