// The real binary against a configuration file it cannot use well, and with
// its standard output gone: it starts, says what happened, never crashes and
// never rewrites the operator's file.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "stress/stress_support.hpp"
#include "stress/traffic.hpp"

namespace mirvane::testing {
namespace {

// The bracket and space end a log line's timestamp, so a match means the message follows it
// directly, whatever the time was.
constexpr std::string_view kLoaded = "] 配置已从 transfer_config.txt 加载。\n";
constexpr std::string_view kReadError = "] 读取配置时出错: ";
// Every bad file starts with this line, so slot 0 never takes the built-in port.
constexpr std::string_view kFirstLine = "forwarder0_enabled=false\n";

// A file made of head, then block repeated, then tail.
struct BadFile {
    std::string name;
    std::string head;
    std::string block;
    std::uint64_t repeats = 0;
    std::string tail;
    // True when the program must report a read error instead of a successful load.
    bool readError = false;
};

// Mixes slot numbers 0 to 5, both line endings, comments and an unknown key. For i = 0 it gives
// forwarder0_listen_port=10000 with CRLF, then the unknown key. The block ends in a line feed, so
// repeats join at a line boundary.
std::string shortLines() {
    std::string block;
    for (int i = 0; i < 512; ++i) {
        block.append("forwarder").append(std::to_string(i % 6)).append("_listen_port=");
        block.append(std::to_string(10000 + i)).append(i % 3 ? "\n" : "\r\n");
        block.append(i % 5 ? "# 注释 comment\n" : "unknown_key = value\n");
    }
    return block;
}

std::vector<BadFile> badFiles() {
    const std::string head(kFirstLine);
    const std::string lines = shortLines();
    const std::uint64_t bigRepeats = scaled(200ull << 20, 8ull << 20) / lines.size();
    // The NUL bytes hold no line feed and so form one line of 1 MiB. In the limit case the key and
    // equals sign take 21 bytes, so 65535 - 21 fillers make a line of 65535 bytes, line feed not
    // counted, which must still load.
    return {
        {"random bytes", head, randomBytes(1 << 20), 1, "", false},
        {"NUL bytes", head, std::string(1 << 20, '\0'), 1, "", true},
        {"one very long line", head + "forwarder1_target_ip=", std::string(1 << 20, 'x'), 8, "\n",
         true},
        {"a line of exactly the limit",
         head + "forwarder1_target_ip=", std::string(65535 - 21, 'y'), 1, "\n", false},
        {"a very large file of short lines", head, lines, bigRepeats, std::string(kFirstLine),
         false},
    };
}

// Writes the file; returns the hash of its bytes.
std::uint64_t writeBadFile(const std::filesystem::path& path, const BadFile& file) {
    std::ofstream out(path, std::ios::binary);
    StreamHash hash;
    // Hashes each part as it is written, so the large file is never held in memory whole.
    // Comparing with hashFile relies on StreamHash giving one digest however the bytes are split.
    auto put = [&](const std::string& part) {
        out.write(part.data(), static_cast<std::streamsize>(part.size()));
        hash.update(part.data(), part.size());
    };
    put(file.head);
    for (std::uint64_t i = 0; i < file.repeats; ++i) put(file.block);
    put(file.tail);
    return hash.digest();
}

std::uint64_t hashFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    StreamHash hash;
    // The last read usually comes up short and fails, yet gcount still reports its bytes, so they
    // are hashed too. The read after that yields none and ends the loop.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
        hash.update(chunk.data(), static_cast<std::size_t>(in.gcount()));
    return hash.digest();
}

TEST(StressBadInput, UnusableConfigurationFilesAreReportedAndLeftUntouched) {
    Figures figures;
    figures.test = "bad configuration files";
    std::string notes;
    for (const BadFile& file : badFiles()) {
        SCOPED_TRACE(file.name);
        TempDir dir;
        const std::filesystem::path path = dir.path() / "transfer_config.txt";
        // Hash, size and modification time are all taken before the forwarder starts, so whatever
        // it does to the file shows up below.
        const std::uint64_t written = writeBadFile(path, file);
        const auto size = std::filesystem::file_size(path);
        const auto modified = std::filesystem::last_write_time(path);

        auto start = std::chrono::steady_clock::now();
        ForwarderProcess forwarder(dir.path());
        ASSERT_TRUE(forwarder.waitUntilRunning(120s)) << forwarder.output().substr(0, 2000);
        const long long startMs = millisecondsSince(start);
        const std::string& output = forwarder.output();
        // These two checks make the messages exclude each other: a file that loads must show no
        // read error, and one with a read error must not claim to be loaded.
        EXPECT_EQ(output.find(kLoaded) != std::string::npos, !file.readError) << output;
        EXPECT_EQ(output.find(kReadError) != std::string::npos, file.readError) << output;
        EXPECT_EQ(output.find("未找到"), std::string::npos) << output;
        EXPECT_NE(output.find("成功启动 0 个转发服务。"), std::string::npos) << output;
        EXPECT_TRUE(forwarder.alive());

        EXPECT_EQ(std::filesystem::file_size(path), size);
        // A rewrite with identical bytes would pass the size and hash checks; the modification
        // time is there to reveal it.
        EXPECT_TRUE(std::filesystem::last_write_time(path) == modified);
        EXPECT_EQ(hashFile(path), written);
        ++figures.faults;
        notes += file.name + " (" + mebibytes(size) + ", started in " + std::to_string(startMs) +
                 " ms); ";
    }
    figures.notes = notes;
    recordFigures(figures);
}

// Echoes data through the forwarder on port; false when it does not come back whole.
bool echoesThrough(std::uint16_t port, const std::string& data) {
    Client client("127.0.0.1", port);
    if (!client.connected()) return false;
    // Sending runs beside reading: if all the data went out first, the unread echo could fill the
    // buffers and stall both sides. Shutting down the write side lets the echo reach its end.
    std::thread writer([&] {
        client.sendAll(data);
        client.shutdownWrite();
    });
    std::string echoed;
    const bool ended = static_cast<bool>(client.readToEnd(echoed));
    // Joined before the result is looked at, because the thread uses client and data by reference
    // and destroying a joinable thread ends the program.
    writer.join();
    return ended && echoed == data;
}

// Connects until the forwarder answers on port; false when the time limit passes.
bool waitForListener(std::uint16_t port, std::chrono::milliseconds limit) {
    // Polls by connecting, as a forwarder without standard output cannot announce that it is
    // running. Each try is a real connection, closed at once.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Client("127.0.0.1", port).connected()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(StressBadInput, WithStandardOutputClosedOrItsReaderGoneItStillStartsAndForwards) {
    Figures figures;
    figures.test = "standard output gone";
    const std::string data = randomBytes(1 << 20);
    // With the descriptor closed a write fails with EBADF; with the pipe's reader gone it raises
    // SIGPIPE, which kills a process that leaves the default action in place.
    for (auto mode : {ForwarderOptions::Stdout::closed, ForwarderOptions::Stdout::readerGone}) {
        SCOPED_TRACE(mode == ForwarderOptions::Stdout::closed ? "closed" : "reader gone");
        Server target("127.0.0.1", echoHandler);
        TempDir dir;
        const std::uint16_t port = freePort();
        // Only the two ports are set, so the test relies on slot 0's defaults for its target
        // address and for being enabled.
        const std::string config =
            configText({{"forwarder0_listen_port", std::to_string(port)},
                        {"forwarder0_target_port", std::to_string(target.port())}});
        dir.write("transfer_config.txt", config);
        ForwarderOptions options;
        options.stdoutMode = mode;
        ForwarderProcess forwarder(dir.path(), options);
        ASSERT_TRUE(waitForListener(port, 30s));
        EXPECT_TRUE(echoesThrough(port, data));
        // The second echo shows that the forwarder goes on serving after a first connection has
        // ended.
        EXPECT_TRUE(echoesThrough(port, data));
        EXPECT_TRUE(forwarder.alive());
        EXPECT_EQ(dir.read("transfer_config.txt"), config);
        // The three are the successful probe in waitForListener and the two echoes; the probe
        // carries no data, so each mode counts 2 MiB each way.
        figures.connections += 3;
        figures.bytesToTarget += 2 * data.size();
        figures.bytesToClient += 2 * data.size();
        ++figures.faults;
    }
    figures.notes = "stdout closed, and a pipe whose reader is gone: both start and forward";
    recordFigures(figures);
}

}  // namespace
}  // namespace mirvane::testing
