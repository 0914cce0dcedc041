#include "forwarding/shared/connection_log.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/error_text.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace mirvane {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A moment late in a second: the line shows the second it began in.
const std::chrono::system_clock::time_point kEnded =
    std::chrono::system_clock::from_time_t(1'800'000'000) + 999ms;

std::string timestampOf(std::chrono::system_clock::time_point time) {
    return formatTimestamp(toLocalTime(std::chrono::system_clock::to_time_t(time)));
}

ConnectionRecord recordOf(int slot, std::uint64_t toTarget,
                          ConnectionEnd end = ConnectionEnd::clean) {
    ConnectionRecord record;
    record.ended = kEnded;
    record.duration = 12ms;
    record.slot = slot;
    record.client = tcp::endpoint(make_address("127.0.0.1"), 50000);
    record.target = tcp::endpoint(make_address("127.0.0.1"), 11004);
    record.bytesToTarget = toTarget;
    record.bytesToClient = 7;
    record.end = end;
    return record;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(ConnectionLogLine, ShowsEveryFieldWithAddressesAsTheirFamilyWritesThem) {
    struct Case {
        const char* client;
        std::uint16_t clientPort;
        const char* target;
        std::uint16_t targetPort;
        std::string addresses;
    };
    const Case cases[] = {
        {"127.0.0.1", 50000, "127.0.0.1", 11004, "client=127.0.0.1:50000 target=127.0.0.1:11004"},
        {"::1", 5000, "2001:db8::7", 443, "client=[::1]:5000 target=[2001:db8::7]:443"},
        {"::ffff:192.0.2.10", 61000, "10.0.0.255", 80,
         "client=192.0.2.10:61000 target=10.0.0.255:80"},
        {"0.0.0.0", 0, "::ffff:255.255.255.255", 65535,
         "client=0.0.0.0:0 target=255.255.255.255:65535"},
        {"fe80::1:2", 1, "::", 2, "client=[fe80::1:2]:1 target=[::]:2"},
    };
    for (const Case& c : cases) {
        ConnectionRecord record;
        record.ended = kEnded;
        record.duration = 12ms + 999us;
        record.slot = 3;
        record.client = tcp::endpoint(make_address(c.client), c.clientPort);
        record.target = tcp::endpoint(make_address(c.target), c.targetPort);
        record.bytesToTarget = 18'446'744'073'709'551'615u;
        record.bytesToClient = 0;
        record.end = ConnectionEnd::targetRefused;
        EXPECT_EQ(formatConnectionRecord(record),
                  timestampOf(kEnded) + " slot=3 " + c.addresses +
                      " to_target=18446744073709551615 to_client=0 duration_ms=12"
                      " end=target-refused\n")
            << c.client;
    }
}

TEST(ConnectionLogLine, NamesEachWayAConnectionEnds) {
    const std::pair<ConnectionEnd, const char*> cases[] = {
        {ConnectionEnd::clean, "clean"},
        {ConnectionEnd::clientReset, "client-reset"},
        {ConnectionEnd::targetReset, "target-reset"},
        {ConnectionEnd::clientVanished, "client-vanished"},
        {ConnectionEnd::targetVanished, "target-vanished"},
        {ConnectionEnd::targetRefused, "target-refused"},
        {ConnectionEnd::targetUnreachable, "target-unreachable"},
        {ConnectionEnd::notAllowed, "not-allowed"},
        {ConnectionEnd::stopped, "stopped"},
    };
    for (const auto& [end, name] : cases) {
        EXPECT_EQ(connectionEndName(end), name);
        EXPECT_EQ(formatConnectionRecord(recordOf(0, 5, end)),
                  timestampOf(kEnded) +
                      " slot=0 client=127.0.0.1:50000 target=127.0.0.1:11004 to_target=5"
                      " to_client=7 duration_ms=12 end=" +
                      name + "\n");
    }
}

// Relays on every loop thread hand records over at once; each arrives whole,
// on a line of its own, exactly once.
TEST(ConnectionLog, WritesEveryRecordFromManyThreadsOnALineOfItsOwn) {
    testing::TempDir dir;
    const std::filesystem::path path = dir.path() / "connections.log";
    constexpr int kThreads = 4;
    constexpr std::uint64_t kRecordsEach = 5000;
    ConnectionLog log(path.string());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log, t] {
            for (std::uint64_t i = 0; i < kRecordsEach; ++i) log.record(recordOf(t, i));
        });
    }
    for (std::thread& thread : threads) thread.join();
    log.flush();

    const std::vector<std::string> lines = linesOf(testing::readFile(path));
    ASSERT_EQ(lines.size(), kThreads * kRecordsEach);
    std::set<std::string> distinct(lines.begin(), lines.end());
    EXPECT_EQ(distinct.size(), lines.size());
    for (int t = 0; t < kThreads; ++t) {
        for (std::uint64_t i = 0; i < kRecordsEach; i += 997) {
            std::string line = formatConnectionRecord(recordOf(t, i));
            line.pop_back();
            EXPECT_EQ(distinct.count(line), 1u) << line;
        }
    }
}

// A log rotation renames the file and asks for a new one: records before
// stay in the renamed file, records after go to a new file at the path, and
// what is still queued when the log ends is written too.
TEST(ConnectionLog, FollowsARotationWithANewFileAtThePath) {
    testing::TempDir dir;
    const std::filesystem::path path = dir.path() / "connections.log";
    const std::filesystem::path rotated = dir.path() / "connections.log.1";
    {
        ConnectionLog log(path.string());
        log.record(recordOf(0, 1));
        log.record(recordOf(1, 2));
        log.flush();
        std::filesystem::rename(path, rotated);
        log.reopen(path.string());
        log.record(recordOf(2, 3));
    }
    EXPECT_EQ(testing::readFile(rotated),
              formatConnectionRecord(recordOf(0, 1)) + formatConnectionRecord(recordOf(1, 2)));
    EXPECT_EQ(testing::readFile(path), formatConnectionRecord(recordOf(2, 3)));
}

// A log in a folder that does not exist yet: the console hears of it once,
// not once per batch; the relays go on; once the folder is made, the next
// batch opens the file and says how many records were lost before.
TEST(ConnectionLog, ReportsAnUnwritableFileOnceAndWritesAgainOnceItCan) {
    testing::TempDir dir;
    const std::filesystem::path folder = dir.path() / "later";
    const std::filesystem::path path = folder / "connections.log";
    constexpr int kRounds = 20;
    constexpr int kRecordsEach = 10;

    ::testing::internal::CaptureStdout();
    {
        ConnectionLog log(path.string());
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < kRecordsEach; ++i) log.record(recordOf(round, i));
            log.flush();
        }
        std::filesystem::create_directory(folder);
        log.record(recordOf(7, 42));
        log.flush();
        EXPECT_EQ(linesOf(testing::readFile(path)).size(), 2u);
        log.record(recordOf(8, 43));
    }
    const std::string console = ::testing::internal::GetCapturedStdout();

    const std::string failure =
        "连接日志写入失败: " + path.string() + ": " +
        errorText(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(testing::maskTimestamps(console), "[T] " + failure + "\n");
    EXPECT_EQ(countOf(console, "连接日志写入失败"), 1u);

    const std::vector<std::string> lines = linesOf(testing::readFile(path));
    ASSERT_EQ(lines.size(), 3u);
    const std::string dropped = " dropped=" + std::to_string(kRounds * kRecordsEach);
    EXPECT_EQ(lines[0].size(), timestampOf(kEnded).size() + dropped.size()) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(dropped)) << lines[0];
    EXPECT_EQ(lines[1] + "\n", formatConnectionRecord(recordOf(7, 42)));
    EXPECT_EQ(lines[2] + "\n", formatConnectionRecord(recordOf(8, 43)));
}

// A disk that fills part way through a line, made with a file size limit on
// this process (SIGXFSZ ignored, so a write past it fails with EFBIG). A
// reopen of the same file completes the cut line before anything else; one
// that follows a rotation leaves it cut at the end of the old file and counts
// it as dropped in the new one.
// This process's file size limit, as a full disk: a write past it is cut
// short (EFBIG rather than the signal), until the limit is lifted again.
class FileSizeLimit {
  public:
    FileSizeLimit() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &previous_);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
    }
    ~FileSizeLimit() {
        lift();
        ::sigaction(SIGXFSZ, &previous_, nullptr);
    }
    void set(rlim_t size) {
        const rlimit limit{std::min(size, saved_.rlim_max), saved_.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    void lift() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

  private:
    struct sigaction previous_ {};
    rlimit saved_{};
};

TEST(ConnectionLog, ACutLineIsCompletedInItsOwnFileOrCountedAsDropped) {
    FileSizeLimit fileSize;
    auto limitFileSize = [&](rlim_t size) { fileSize.set(size); };
    auto line = [](int n) { return formatConnectionRecord(recordOf(0, n)); };
    testing::TempDir dir;
    const std::filesystem::path path = dir.path() / "connections.log";
    const std::filesystem::path rotated = dir.path() / "connections.log.1";
    ::testing::internal::CaptureStdout();
    {
        ConnectionLog log(path.string());
        limitFileSize(line(1).size() + 10);
        log.record(recordOf(0, 1));
        log.record(recordOf(0, 2));
        log.flush();
        EXPECT_EQ(testing::readFile(path), line(1) + line(2).substr(0, 10));
        log.reopen(path.string());
        log.record(recordOf(0, 3));
        log.flush();
        fileSize.lift();
        log.record(recordOf(0, 4));
        log.flush();

        limitFileSize(testing::readFile(path).size() + 10);
        log.record(recordOf(0, 5));
        log.flush();
        std::filesystem::rename(path, rotated);
        log.reopen(path.string());
        log.record(recordOf(0, 6));
        log.flush();
        fileSize.lift();
    }
    ::testing::internal::GetCapturedStdout();

    const std::vector<std::string> first = linesOf(testing::readFile(rotated));
    ASSERT_EQ(first.size(), 5u) << testing::readFile(rotated);
    EXPECT_EQ(first[0] + "\n", line(1));
    EXPECT_EQ(first[1] + "\n", line(2));
    EXPECT_EQ(first[2].size(), timestampOf(kEnded).size() + 10) << first[2];
    EXPECT_TRUE(first[2].ends_with(" dropped=1")) << first[2];
    EXPECT_EQ(first[3] + "\n", line(4));
    EXPECT_EQ(first[4], line(5).substr(0, 10));
    const std::vector<std::string> second = linesOf(testing::readFile(path));
    ASSERT_EQ(second.size(), 2u) << testing::readFile(path);
    EXPECT_TRUE(second[0].ends_with(" dropped=1")) << second[0];
    EXPECT_EQ(second[1] + "\n", line(6));
}

// A reopen of the same file tries to complete a cut line there first; when
// that write is cut short too, what it did write is not written again.
TEST(ConnectionLog, ACutLinePartlyCompletedAtAReopenIsNotWrittenTwice) {
    FileSizeLimit fileSize;
    auto line = [](int n) { return formatConnectionRecord(recordOf(0, n)); };
    testing::TempDir dir;
    const std::filesystem::path path = dir.path() / "connections.log";
    ::testing::internal::CaptureStdout();
    {
        ConnectionLog log(path.string());
        fileSize.set(line(1).size() + 10);
        log.record(recordOf(0, 1));
        log.record(recordOf(0, 2));
        log.flush();
        ASSERT_EQ(testing::readFile(path), line(1) + line(2).substr(0, 10));
        fileSize.set(line(1).size() + 15);
        log.reopen(path.string());
        log.record(recordOf(0, 3));
        log.flush();
        fileSize.lift();
        log.record(recordOf(0, 4));
        log.flush();
    }
    ::testing::internal::GetCapturedStdout();
    const std::vector<std::string> lines = linesOf(testing::readFile(path));
    ASSERT_EQ(lines.size(), 4u) << testing::readFile(path);
    EXPECT_EQ(lines[0] + "\n", line(1));
    EXPECT_EQ(lines[1] + "\n", line(2));
    EXPECT_TRUE(lines[2].ends_with(" dropped=1")) << lines[2];
    EXPECT_EQ(lines[3] + "\n", line(4));
}

}  // namespace
}  // namespace mirvane
