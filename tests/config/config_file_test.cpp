#include "config/config_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/error_text.hpp"
#include "support/test_support.hpp"

namespace mirvane {
namespace {

// A file whose reading delivers the chunks, then ends with the error (none
// for a clean end of the file).
ConfigFileReader chunksThen(std::vector<std::string> chunks, std::error_code end) {
    return [chunks = std::move(chunks), end](const char*,
                                             const std::function<bool(std::string_view)>& sink) {
        for (const std::string& chunk : chunks)
            if (!sink(chunk)) return std::error_code{};
        return end;
    };
}

TEST(LoadConfig, AReadErrorDropsTheLineItCutOffAndKeepsTheLinesBefore) {
    const std::error_code readFailure(EIO, std::generic_category());
    const std::string failed = "[T] 读取配置时出错: " + errorText(readFailure) + "\n";
    const std::string loaded = "[T] 配置已从 transfer_config.txt 加载。\n";
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        std::error_code end;
        std::string targetIp;
        std::string console;
    };
    const Case cases[] = {
        {"cut inside the address",
         {"forwarder0_listen_port=20001\nforwarder0_target_ip=192.168.1.2"},
         readFailure,
         "127.0.0.1",
         failed},
        {"cut inside the address across chunks",
         {"forwarder0_listen_port=20001\nforwarder0_target_ip=192.1", "68.1.2"},
         readFailure,
         "127.0.0.1",
         failed},
        {"cut right after a line feed",
         {"forwarder0_listen_port=20001\nforwarder0_target_ip=192.168.1.200\n"},
         readFailure,
         "192.168.1.200",
         failed},
        {"clean end without a line feed",
         {"forwarder0_listen_port=20001\nforwarder0_target_ip=192.1", "68.1.200"},
         {},
         "192.168.1.200",
         loaded},
    };
    for (const Case& c : cases) {
        Config config;
        config.Settings = defaultSettings();
        ::testing::internal::CaptureStdout();
        loadConfigWith(config, chunksThen(c.chunks, c.end));
        const std::string console =
            testing::maskTimestamps(::testing::internal::GetCapturedStdout());
        EXPECT_EQ(config.Settings[0].ListenPort, 20001) << c.name;
        EXPECT_EQ(config.Settings[0].TargetIP, c.targetIp) << c.name;
        EXPECT_EQ(console, c.console) << c.name;
    }
}

}  // namespace
}  // namespace mirvane
