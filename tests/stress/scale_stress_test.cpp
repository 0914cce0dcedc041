// Scale through the real binary: thousands of relays held at once, and tens
// of thousands of short connections one after another.
#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstring>

#include "stress/stress_support.hpp"
#include "stress/traffic.hpp"

namespace mirvane::testing {
namespace {

// Each finished attempt raises exactly one of the two counters, so their sum tells how many
// attempts have ended. The socket stays with the caller, which keeps it open after this coroutine
// returns.
asio::awaitable<void> connectOne(tcp::socket& socket, std::uint16_t port, std::uint64_t& connected,
                                 std::uint64_t& failed) {
    std::error_code error = co_await connectTo(socket, port);
    ++(error ? failed : connected);
}

// Sends one byte on a held connection and expects it back.
asio::awaitable<void> relayOneByte(tcp::socket& socket, char byte, std::uint64_t& intact) {
    auto out = asio::buffer(&byte, 1);
    auto [writeError, written] = co_await asio::async_write(socket, out, kUseTuple);
    if (writeError) co_return;
    char echoed = 0;
    auto in = asio::buffer(&echoed, 1);
    auto [readError, read] = co_await asio::async_read(socket, in, kUseTuple);
    // Counts only an echo that equals the byte sent. An error or a wrong byte leaves the counter
    // alone, and the caller sees the shortfall.
    if (!readError && echoed == byte) ++intact;
}

using StressScale = StressTest;

TEST_F(StressScale, ThousandsOfRelaysHeldAtOnceEachStillRelayAByte) {
    const long ownLimit = ownOpenFileLimit_;
    // Each relay takes two descriptors here (client and target end) and two in the forwarder.
    const std::uint64_t wanted = scaled(8000, 1000);
    // Keeps 400 descriptors of this process back for everything else it has open. With a limit of
    // 4096, (4096 - 400) / 2 allows 1848 relays; with 20000 it would allow 9800, and a wanted 8000
    // stands.
    const std::uint64_t count = std::min<std::uint64_t>(wanted, (ownLimit - 400) / 2);
    auto echo = [](tcp::socket socket) { return echoUntilEnd(std::move(socket)); };
    ASSERT_NO_FATAL_FAILURE(startRelay(echo));
    StressForwarder& forwarder = *forwarder_;
    TargetServer& target = *target_;

    auto start = std::chrono::steady_clock::now();
    // Sockets are held by pointer so that their addresses stay put when the vector grows; the
    // coroutines keep references to them.
    std::vector<std::unique_ptr<tcp::socket>> clients;
    std::uint64_t connected = 0;
    std::uint64_t failed = 0;
    // Connect in waves no larger than the listen backlog.
    constexpr std::uint64_t kWave = 512;
    for (std::uint64_t first = 0; first < count; first += kWave) {
        for (std::uint64_t i = first; i < std::min(count, first + kWave); ++i) {
            clients.push_back(std::make_unique<tcp::socket>(context_));
            spawn(context_, connectOne(*clients.back(), forwarder.listenPort(), connected, failed));
        }
        // Both sides of the test count from the first wave on. A connect may succeed before the
        // forwarder has reached the target, so the wave is over only when the target has accepted
        // as many connections as the clients opened.
        auto waveRelayed = [&] {
            return connected + failed == clients.size() && target.accepted() == connected;
        };
        ASSERT_TRUE(serveUntil(waveRelayed, std::chrono::seconds(60)))
            << connected << " connected, " << target.accepted() << " reached the target";
    }
    const long long connectMs = millisecondsSince(start);
    EXPECT_EQ(failed, 0u);
    // Two sockets per relay, one to the client and one to the target. Pipes are left out of this
    // count.
    EXPECT_EQ(forwarder.othersBeyondBaseline(), static_cast<long>(2 * count));
    // Descriptors and memory are read while every relay is still open; after the close below they
    // would no longer show the cost of holding them.
    const int heldDescriptors = forwarder.process().openDescriptors();
    const long heldKiB = forwarder.process().residentKiB();

    std::uint64_t intact = 0;
    // Neighbouring relays carry different letters, so a byte delivered to the connection next door
    // is noticed: relay 27 sends 'b' and relay 28 sends 'c'.
    for (std::uint64_t i = 0; i < count; ++i)
        spawn(context_, relayOneByte(*clients[i], static_cast<char>('a' + i % 26), intact));
    auto allRelayed = [&] { return intact == count; };
    EXPECT_TRUE(serveUntil(allRelayed, std::chrono::seconds(60)))
        << intact << " of " << count << " relayed their byte";

    // The clients must close before settle, which waits for the forwarder to come back to its
    // baseline of descriptors.
    for (auto& client : clients) client->close();
    Figures figures;
    figures.test = "scale: relays held at once";
    figures.connections = count;
    figures.bytesToTarget = count;
    figures.bytesToClient = intact;
    figures.bytesLostOrCorrupted = count - intact;
    settle(figures, 30s);
    char notes[256];
    std::snprintf(notes, sizeof notes,
                  "%llu relays held (own limit %ld), forwarder %d fds and %ld KiB RSS while "
                  "holding them, all connected in %lld ms",
                  static_cast<unsigned long long>(count), ownLimit, heldDescriptors, heldKiB,
                  connectMs);
    figures.notes = notes;
    recordFigures(figures);
}

// Shared by all workers of a round and kept across rounds. Only workersDone starts again at zero;
// the other counts go on growing, so intact + broken can be compared with total after several
// rounds.
struct Churn {
    std::uint64_t next = 0;
    std::uint64_t total = 0;
    std::uint64_t intact = 0;
    std::uint64_t broken = 0;
    std::uint64_t bytes = 0;
    std::uint64_t workersDone = 0;
};

// One short connection: a small message, half-close, its echo, end of stream.
asio::awaitable<bool> shortConnection(tcp::socket& socket, std::uint16_t port, std::uint64_t n) {
    std::error_code connectError = co_await connectTo(socket, port);
    if (connectError) co_return false;
    // The prefix takes 17 characters and the number 15, which makes 32 plus the terminating zero.
    // The remainder keeps the number within its 15 digits, so n = 42 ends in 000000000000042.
    char message[33];
    std::snprintf(message, sizeof message, "short connection %015llu",
                  static_cast<unsigned long long>(n % 1000000000000000ull));
    auto out = asio::buffer(message, 32);
    auto [writeError, written] = co_await asio::async_write(socket, out, kUseTuple);
    if (writeError) co_return false;
    // The half-close tells the far end that the message is complete, while the echo can still come
    // back.
    socket.shutdown(tcp::socket::shutdown_send);
    // The buffer is larger than the 32 bytes expected, so the read ends in eof only if the stream
    // really ended. One extra byte would make the length 33 and fail the check.
    char echoed[64];
    auto in = asio::buffer(echoed);
    auto [readError, read] = co_await asio::async_read(socket, in, kUseTuple);
    co_return readError == asio::error::eof&& read == 32 && std::memcmp(echoed, message, 32) == 0;
}

asio::awaitable<void> churnWorker(std::uint16_t port, Churn& churn) {
    auto executor = co_await asio::this_coro::executor;
    while (churn.next < churn.total) {
        // There is no co_await between the test of next and its increase, so workers taking turns
        // on one thread never get the same number.
        std::uint64_t n = churn.next++;
        // Declared inside the loop, so each connection is closed before the worker opens its next
        // one.
        tcp::socket socket(executor);
        bool intact = co_await shortConnection(socket, port, n);
        ++(intact ? churn.intact : churn.broken);
        if (intact) churn.bytes += 32;
    }
    ++churn.workersDone;
}

// Runs total short connections, concurrency at a time; returns the milliseconds taken.
long long runChurn(asio::io_context& context, std::uint16_t port, Churn& churn, std::uint64_t total,
                   std::uint64_t concurrency) {
    // Adds to the earlier rounds: after a first round of 1000, a second of 30000 raises total to
    // 31000 and numbering goes on from 1000.
    churn.total += total;
    churn.workersDone = 0;
    auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < concurrency; ++i) spawn(context, churnWorker(port, churn));
    auto done = [&] { return churn.workersDone == concurrency; };
    // Ended connections, intact or broken, count as progress, so failures alone do not look like a
    // stall.
    auto ended = [&] { return churn.intact + churn.broken; };
    EXPECT_TRUE(runWhileMoving(context, done, ended, kStallLimit, std::chrono::seconds(120)))
        << "awaited " << churn.total << " short connections to end: " << churn.next << " started, "
        << churn.intact + churn.broken << " ended";
    return millisecondsSince(start);
}

TEST_F(StressScale, TensOfThousandsOfShortConnectionsLeaveDescriptorsAndMemoryAtTheBaseline) {
    const std::uint64_t total = scaled(30000, 2000);
    constexpr std::uint64_t kConcurrency = 64;
    auto echo = [](tcp::socket socket) { return echoUntilEnd(std::move(socket)); };
    ASSERT_NO_FATAL_FAILURE(startRelay(echo));
    StressForwarder& forwarder = *forwarder_;

    // A first round lets the forwarder reach its working size.
    Churn churn;
    runChurn(context_, forwarder.listenPort(), churn, 1000, kConcurrency);
    // The warm-up's connections must be gone before the memory is read, or the warm size would
    // include them. Serving between looks lets the target's ends in this process finish too.
    EXPECT_EQ(forwarder.descriptorsLeftAfter(10s, [this] { serveFor(10ms); }), 0);
    const long warmKiB = forwarder.process().residentKiB();
    const long long elapsed =
        runChurn(context_, forwarder.listenPort(), churn, total, kConcurrency);
    EXPECT_EQ(churn.broken, 0u);
    EXPECT_EQ(churn.intact, churn.total);

    Figures figures;
    figures.test = "churn: short connections";
    // The figures cover both rounds, while the notes give the count and speed of the second round
    // alone.
    figures.connections = churn.intact + churn.broken;
    figures.bytesToTarget = churn.bytes;
    figures.bytesToClient = churn.bytes;
    // A broken connection counts as its whole 32-byte message, however much of it came back.
    figures.bytesLostOrCorrupted = 32 * churn.broken;
    settle(figures, 30s);
    const long afterKiB = forwarder.process().residentKiB();
    // Sanitizer runtimes keep freed memory in quarantine, so only the plain
    // build holds memory to its warm size.
    if (!kUnderSanitizer) {
        // Sizes are in KiB, so the forwarder may grow by less than 8 MiB over the whole second
        // round.
        EXPECT_LT(afterKiB - warmKiB, 8 * 1024);
    }
    char notes[256];
    std::snprintf(notes, sizeof notes,
                  "%llu connections in %lld ms (%.0f/s), %llu at a time; RSS %ld KiB warm, "
                  "%ld KiB after",
                  static_cast<unsigned long long>(total), elapsed,
                  static_cast<double>(total) * 1000.0 / static_cast<double>(elapsed),
                  static_cast<unsigned long long>(kConcurrency), warmKiB, afterKiB);
    figures.notes = notes;
    recordFigures(figures);
}

}  // namespace
}  // namespace mirvane::testing
