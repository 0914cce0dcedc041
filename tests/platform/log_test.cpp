/*
 * Checks the exact text formatLogLine returns for a fixed time and message: a bracketed timestamp,
 * a space, the message, one line feed.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

namespace mirvane {
namespace {

std::tm makeTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm time{};
    // std::tm counts years from 1900 and months from 0, so March 2025 is stored as 125 and 2.
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return time;
}

TEST(LogLine, PadsEveryFieldOfTheTimestampWithZeros) {
    EXPECT_EQ(formatLogLine(makeTime(2025, 3, 7, 9, 5, 2), "hello"),
              "[2025-03-07 09:05:02] hello\n");
    EXPECT_EQ(formatLogLine(makeTime(2026, 12, 31, 23, 59, 59), "x"), "[2026-12-31 23:59:59] x\n");
}

TEST(LogLine, WritesTheMessageUnchanged) {
    const std::tm time = makeTime(2025, 1, 1, 0, 0, 0);
    struct Case {
        std::string message;
        std::string line;
    };
    // An empty message still leaves the space after the bracket, a line feed inside a message
    // starts no second timestamp, and percent signs stay plain text.
    const Case cases[] = {
        {"", "[2025-01-01 00:00:00] \n"},
        {"转发器 1: 自动启动失败。", "[2025-01-01 00:00:00] 转发器 1: 自动启动失败。\n"},
        {"\n应用程序正在运行。", "[2025-01-01 00:00:00] \n应用程序正在运行。\n"},
        {"a\nb", "[2025-01-01 00:00:00] a\nb\n"},
        {"100% %s %d", "[2025-01-01 00:00:00] 100% %s %d\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatLogLine(time, c.message), c.line) << c.message;
}

}  // namespace
}  // namespace mirvane
