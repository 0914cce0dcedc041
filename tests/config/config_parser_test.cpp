#include "config/config_parser.hpp"

#include <gtest/gtest.h>

#include "support/first_run_texts.hpp"

namespace mirvane {
namespace {

using testing::firstRunFile;

// The built-in settings with the text's entries applied, and the reading error.
std::pair<std::array<ForwarderSetting, kSlotCount>, std::string> load(std::string_view text) {
    auto settings = defaultSettings();
    ConfigParseResult parsed = parseConfigText(text);
    applyConfigEntries(parsed.entries, settings);
    return {settings, parsed.error};
}

TEST(ConfigText, FirstRunFileIsExactlyTheBuiltInLayout) {
    EXPECT_EQ(renderConfigText(defaultSettings()), firstRunFile());
}

TEST(ConfigText, AWrittenFileReadsBackToTheSameSettings) {
    auto written = defaultSettings();
    written[0] = {0, "转发器 1", 1, "::ffff:10.0.0.1", 65535, false, ""};
    written[1] = {1, "转发器 2", -7, "", 0, true, ""};
    written[2] = {2,    "转发器 3", 9223372036854775807, "not an address", -9223372036854775807 - 1,
                  true, ""};
    written[3] = {3, "转发器 4", 0, "a=b", 70000, false, ""};
    auto [settings, error] = load(renderConfigText(written));
    EXPECT_EQ(error, "");
    for (std::size_t i = 0; i < kSlotCount; ++i) EXPECT_TRUE(settings[i] == written[i]) << i;
}

TEST(ConfigText, AllowListsAndTheConnectionLogAreReadButNeverWritten) {
    const std::string text =
        "forwarder1_allow = 10.0.0.0/8, ::1\n"
        "forwarder3_allow=\n"
        "forwarder4_allow=10.0.0.1\n"
        "connection_log = logs/connections.log\n";
    auto [settings, error] = load(text);
    EXPECT_EQ(error, "");
    EXPECT_EQ(settings[0].AllowList, "");
    EXPECT_EQ(settings[1].AllowList, "10.0.0.0/8, ::1");
    EXPECT_EQ(settings[2].AllowList, "");
    EXPECT_EQ(settings[3].AllowList, "");
    EXPECT_EQ(connectionLogPath(parseConfigText(text).entries), "logs/connections.log");
    EXPECT_EQ(connectionLogPath(parseConfigText("forwarder0_enabled=true\n").entries), "");
    // A file the program writes holds only the keys it always held, whatever
    // the slots admit: the first-run file stays as it was.
    auto listed = defaultSettings();
    for (ForwarderSetting& setting : listed) setting.AllowList = "10.0.0.0/8";
    EXPECT_EQ(renderConfigText(listed), firstRunFile());
}

TEST(ConfigText, ValuesThatDoNotParseLeaveTheFieldUnchanged) {
    struct Case {
        std::string text;
        std::int64_t listenPort;
    };
    const Case cases[] = {
        {"forwarder0_listen_port=abc", 10004},
        {"forwarder0_listen_port=10 004", 10004},
        {"forwarder0_listen_port=+10005", 10005},
        {"forwarder0_listen_port=-3", -3},
        {"forwarder0_listen_port=0", 0},
        {"forwarder0_listen_port=", 10004},
        {"forwarder0_listen_port=+", 10004},
        {"forwarder0_listen_port=+-5", 10004},
        {"forwarder0_listen_port=0x10", 10004},
        {"forwarder0_listen_port=1_000", 10004},
        {"forwarder0_listen_port=9223372036854775807", 9223372036854775807},
        {"forwarder0_listen_port=9223372036854775808", 10004},
        {"forwarder0_listen_port=-9223372036854775808", -9223372036854775807 - 1},
        {"forwarder0_listen_port=-9223372036854775809", 10004},
        {"forwarder0_listen_port=\xEF\xBC\x91\xEF\xBC\x92", 10004},  // full-width digits
        {"  forwarder0_listen_port \t=\t 10010  ", 10010},
        {"forwarder0_listen_port=10011\r", 10011},
        {"forwarder0_listen_port=10012 # note", 10004},
    };
    for (const Case& c : cases) EXPECT_EQ(load(c.text).first[0].ListenPort, c.listenPort) << c.text;
}

TEST(ConfigText, EnabledIsTrueOnlyForTrueInAnyLetterCase) {
    struct Case {
        std::string value;
        bool enabled;
    };
    const Case cases[] = {{"true", true},   {"TRUE", true},
                          {"tRuE", true},   {"yes", false},
                          {"1", false},     {"", false},
                          {"true!", false}, {"t rue", false},
                          {"false", false}, {"\xE1\xBA\x9Erue", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(load("forwarder1_enabled=" + c.value).first[1].Enabled, c.enabled) << c.value;
        EXPECT_EQ(load("forwarder0_enabled=" + c.value).first[0].Enabled, c.enabled) << c.value;
    }
    EXPECT_TRUE(load("   forwarder1_enabled  =  TRUE   ").first[1].Enabled);
}

TEST(ConfigText, TargetAddressIsStoredAsGivenEvenWhenEmpty) {
    EXPECT_EQ(load("forwarder0_target_ip=10.0.0.5 # note").first[0].TargetIP, "10.0.0.5 # note");
    EXPECT_EQ(load("forwarder0_target_ip=").first[0].TargetIP, "");
    EXPECT_EQ(load("forwarder0_target_ip = ::1 ").first[0].TargetIP, "::1");
    EXPECT_EQ(load("forwarder0_target_ip=a=b=c").first[0].TargetIP, "a=b=c");
}

TEST(ConfigText, OnlyTheFourSlotsExactKeysCount) {
    auto [settings, error] = load(
        "forwarder4_listen_port=1\n"
        "Forwarder0_listen_port=2\n"
        "FORWARDER0_ENABLED=false\n"
        "forwarder0_ID=9\n"
        "forwarder0_Label=x\n"
        "forwarder00_listen_port=3\n"
        "forwarder0_listen_port\n"
        "unrelated\n");
    EXPECT_EQ(error, "");
    for (std::size_t i = 0; i < kSlotCount; ++i)
        EXPECT_TRUE(settings[i] == defaultSettings()[i]) << i;
}

TEST(ConfigText, CommentsBlankLinesAndLineEndings) {
    struct Case {
        std::string name;
        std::string text;
        std::int64_t listenPort;
    };
    const Case cases[] = {
        {"comment line", "#forwarder0_listen_port=1", 10004},
        {"indented comment", "  \t# forwarder0_listen_port=1", 10004},
        {"crlf", "forwarder0_target_port=1\r\nforwarder0_listen_port=2\r\n", 2},
        {"no final line feed", "forwarder0_listen_port=3", 3},
        {"only one CR dropped", "forwarder0_listen_port=4\r\r\n", 4},
        {"last duplicate wins", "forwarder0_listen_port=5\nforwarder0_listen_port=6\n", 6},
        {"invalid duplicate still replaces", "forwarder0_listen_port=5\nforwarder0_listen_port=x",
         10004},
        {"bom before key",
         "\xEF\xBB\xBF"
         "forwarder0_listen_port=7\n",
         10004},
        {"bom before comment", "\xEF\xBB\xBF# c\nforwarder0_listen_port=8\n", 8},
        {"unicode space",
         "\xE3\x80\x80\xC2\xA0"
         "forwarder0_listen_port\xE2\x80\x8A=\xC2\x85"
         "9\xE2\x80\xA9",
         9},
        {"zero width space is not white space",
         "forwarder0_listen_port=\xE2\x80\x8B"
         "10",
         10004},
        {"empty text", "", 10004},
        {"blank lines", "\n\n   \n\t\n", 10004},
    };
    for (const Case& c : cases) {
        auto [settings, error] = load(c.text);
        EXPECT_EQ(settings[0].ListenPort, c.listenPort) << c.name;
        EXPECT_EQ(error, "") << c.name;
    }
}

TEST(ConfigText, AnOverlongLineEndsReadingAndKeepsEarlierEntries) {
    const std::string fits(kMaxConfigLineBytes, 'x');
    const std::string tooLong(kMaxConfigLineBytes + 1, 'x');
    struct Case {
        std::string name;
        std::string text;
        bool failed;
        std::int64_t listenPort;
        std::int64_t targetPort;
    };
    const Case cases[] = {
        {"longest line fits", "forwarder0_listen_port=1\n" + fits + "\nforwarder0_target_port=2\n",
         false, 1, 2},
        {"longest last line fits", "forwarder0_listen_port=1\n" + fits, false, 1, 11004},
        {"CR counts toward the limit",
         "forwarder0_listen_port=1\n" + fits + "\r\nforwarder0_target_port=2", true, 1, 11004},
        {"one byte over", "forwarder0_listen_port=1\n" + tooLong + "\nforwarder0_target_port=2\n",
         true, 1, 11004},
        {"last line over", "forwarder0_listen_port=1\n" + tooLong, true, 1, 11004},
    };
    for (const Case& c : cases) {
        auto [settings, error] = load(c.text);
        EXPECT_EQ(!error.empty(), c.failed) << c.name;
        EXPECT_EQ(settings[0].ListenPort, c.listenPort) << c.name;
        EXPECT_EQ(settings[0].TargetPort, c.targetPort) << c.name;
    }
}

TEST(ConfigText, ChunkBoundariesDoNotChangeTheResult) {
    const std::string text =
        "forwarder0_listen_port = 10010\r\n# c\nforwarder1_enabled=TRUE\nforwarder2_target_ip=::1";
    for (std::size_t chunk = 1; chunk <= text.size(); ++chunk) {
        ConfigParser parser;
        for (std::size_t at = 0; at < text.size(); at += chunk)
            parser.feed(std::string_view(text).substr(at, chunk));
        ConfigParseResult parsed = parser.finish();
        auto settings = defaultSettings();
        applyConfigEntries(parsed.entries, settings);
        EXPECT_EQ(settings[0].ListenPort, 10010) << chunk;
        EXPECT_TRUE(settings[1].Enabled) << chunk;
        EXPECT_EQ(settings[2].TargetIP, "::1") << chunk;
    }
}

}  // namespace
}  // namespace mirvane
