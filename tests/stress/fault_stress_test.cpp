// Faults through the real binary: peers that reset, a peer that never reads,
// and running out of descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "stress/stress_support.hpp"
#include "stress/traffic.hpp"

namespace mirvane::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<bool> sendByte(tcp::socket& socket, char byte) {
    auto buffer = asio::buffer(&byte, 1);
    auto [error, n] = co_await asio::async_write(socket, buffer, kUseTuple);
    co_return !error;
}

asio::awaitable<char> readByte(tcp::socket& socket) {
    char byte = 0;
    auto buffer = asio::buffer(&byte, 1);
    auto [error, n] = co_await asio::async_read(socket, buffer, kUseTuple);
    co_return error ? '\0' : byte;
}

// --- Resets -----------------------------------------------------------------

struct ResetTally {
    std::uint64_t toTarget = 0;
    std::uint64_t toClient = 0;
    std::uint64_t resets = 0;
    std::uint64_t survivorsEnded = 0;
};

// Reads resetAfter bytes (or until the stream ends), then resets the connection.
asio::awaitable<void> readThenReset(tcp::socket& socket, std::uint64_t resetAfter,
                                    std::uint64_t& received, ResetTally& tally) {
    std::vector<char> chunk(resetAfter);
    auto buffer = asio::buffer(chunk);
    auto [error, n] = co_await asio::async_read(socket, buffer, kUseTuple);
    received += n;
    resetSocket(socket);
    ++tally.resets;
}

// Floods the peer while draining what it sends, until the peer's reset ends both.
asio::awaitable<void> floodUntilReset(tcp::socket& socket, std::uint64_t& received,
                                      ResetTally& tally) {
    const bool never = false;
    std::uint64_t flooded = 0;
    auto both = flood(socket, never, flooded) && drain(socket, received);
    co_await std::move(both);
    ++tally.survivorsEnded;
}

// The client sends its mode: 'c' resets itself after reading some of the
// target's flood, 't' floods the target until the target resets.
asio::awaitable<void> resetClient(std::uint16_t port, char mode, std::uint64_t resetAfter,
                                  ResetTally& tally) {
    tcp::socket socket(co_await asio::this_coro::executor);
    // Each co_await is a statement of its own: GCC 12 miscompiles co_await
    // inside a short-circuit condition.
    std::error_code connectError = co_await connectTo(socket, port);
    if (connectError) co_return;
    bool sent = co_await sendByte(socket, mode);
    if (!sent) co_return;
    if (mode == 'c') {
        co_await readThenReset(socket, resetAfter, tally.toClient, tally);
    } else {
        co_await floodUntilReset(socket, tally.toClient, tally);
    }
}

// The target side of a connection: resets it in mode 't', floods it in mode 'c'.
asio::awaitable<void> resetTarget(tcp::socket socket, std::uint64_t resetAfter, ResetTally& tally) {
    char mode = co_await readByte(socket);
    ++tally.toTarget;
    if (mode == 't') {
        co_await readThenReset(socket, resetAfter, tally.toTarget, tally);
    } else {
        co_await floodUntilReset(socket, tally.toTarget, tally);
    }
}

using StressFaults = StressTest;

TEST_F(StressFaults, ResetsOnEitherSideEndBothDirectionsAndEveryDescriptorComesBack) {
    const std::uint64_t perSide = kUnderSanitizer ? 24 : 64;
    ResetTally tally;
    std::mt19937_64 random(std::random_device{}());
    auto handler = [&tally, &random](tcp::socket socket) {
        return resetTarget(std::move(socket), 1 + random() % (512 * 1024), tally);
    };
    ASSERT_NO_FATAL_FAILURE(startRelay(handler));

    for (std::uint64_t i = 0; i < 2 * perSide; ++i)
        spawn(context_, resetClient(forwarder_->listenPort(), i % 2 ? 'c' : 't',
                                    1 + random() % (512 * 1024), tally));
    // Every survivor sees its connection end: the target's flood fails after
    // the client's reset, the client's flood fails after the target's.
    auto allEnded = [&] {
        return tally.resets == 2 * perSide && tally.survivorsEnded == 2 * perSide;
    };
    EXPECT_TRUE(serveUntil(allEnded, std::chrono::seconds(60)))
        << tally.resets << " resets, " << tally.survivorsEnded << " survivors ended";
    EXPECT_EQ(tally.resets, 2 * perSide);

    Figures figures;
    figures.test = "resets both ways";
    figures.connections = 2 * perSide;
    figures.bytesToTarget = tally.toTarget;
    figures.bytesToClient = tally.toClient;
    figures.faults = tally.resets;
    settle(figures);
    figures.notes = std::to_string(perSide) + " client resets under a flooding target, " +
                    std::to_string(perSide) + " target resets under a flooding client";
    recordFigures(figures);
}

// --- A client that never reads ----------------------------------------------

struct Live {
    StreamHash sent;
    Received received;
    bool done = false;
};

// 's': the target floods a client that never reads; 'e': it echoes.
asio::awaitable<void> stuckOrEchoTarget(tcp::socket socket, const bool& stop,
                                        std::uint64_t& flooded) {
    char mode = co_await readByte(socket);
    if (mode == 's') {
        co_await flood(socket, stop, flooded);
        co_return;
    }
    co_await echoUntilEnd(std::move(socket));
}

asio::awaitable<void> sendAndEnd(tcp::socket& socket, std::uint64_t size, StreamHash& hash) {
    std::mt19937_64 random(size);
    Pacing pacing;
    co_await sendStream(socket, ByteStream(size), size, hash, random, pacing);
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Sends size bytes to the echoing target and checks that they all come back.
asio::awaitable<void> liveTransfer(std::uint16_t port, std::uint64_t size, Live& live) {
    tcp::socket socket(co_await asio::this_coro::executor);
    std::error_code connectError = co_await connectTo(socket, port);
    bool asked = false;
    if (!connectError) asked = co_await sendByte(socket, 'e');
    if (asked) {
        auto both = sendAndEnd(socket, size, live.sent) &&
                    receiveStream(socket, ByteStream(size), live.received);
        co_await std::move(both);
    }
    live.done = true;
}

asio::awaitable<void> stuckClient(tcp::socket& socket, std::uint16_t port) {
    std::error_code connectError = co_await connectTo(socket, port);
    if (!connectError) co_await sendByte(socket, 's');
}

// Runs one live transfer; returns its speed in MiB/s, or 0 when it failed.
double timedLiveTransfer(asio::io_context& context, std::uint16_t port, std::uint64_t size,
                         const std::function<void()>& sample) {
    Live live;
    auto start = std::chrono::steady_clock::now();
    spawn(context, liveTransfer(port, size, live));
    auto done = [&] {
        sample();
        return live.done;
    };
    auto moved = [&] { return live.sent.bytes() + live.received.bytes; };
    bool finished = runWhileMoving(context, done, moved, kStallLimit, std::chrono::seconds(60));
    double seconds = static_cast<double>(millisecondsSince(start)) / 1000.0;
    bool intact = finished && live.received.bytes == size && live.received.mismatched == 0 &&
                  live.received.hash.digest() == live.sent.digest() && live.received.endOfStream;
    EXPECT_TRUE(intact) << "awaited " << size
                        << " bytes echoed and an end of stream: " << live.received.bytes
                        << " came back" << (live.received.endOfStream ? ", then end of stream" : "")
                        << (finished ? "" : ", then nothing moved for a while or time ran out");
    return intact ? static_cast<double>(size) / (1024.0 * 1024.0) / seconds : 0.0;
}

TEST_F(StressFaults, AClientThatNeverReadsLeavesMemoryBoundedAndOthersRelaying) {
    const std::size_t stuckCount = kUnderSanitizer ? 8 : 32;
    const std::uint64_t liveBytes = scaled(256ull << 20, 16ull << 20);
    bool stop = false;
    std::uint64_t flooded = 0;
    auto handler = [&stop, &flooded](tcp::socket socket) {
        return stuckOrEchoTarget(std::move(socket), stop, flooded);
    };
    ASSERT_NO_FATAL_FAILURE(startRelay(handler));
    asio::io_context& context = context_;
    StressForwarder& forwarder = *forwarder_;
    long peakKiB = 0;
    auto sample = [&] { peakKiB = std::max(peakKiB, forwarder.process().residentKiB()); };

    double aloneSpeed = timedLiveTransfer(context, forwarder.listenPort(), liveBytes, sample);
    const long baselineKiB = forwarder.process().residentKiB();
    peakKiB = baselineKiB;

    std::vector<std::unique_ptr<tcp::socket>> stuck;
    for (std::size_t i = 0; i < stuckCount; ++i) {
        stuck.push_back(std::make_unique<tcp::socket>(context));
        spawn(context, stuckClient(*stuck.back(), forwarder.listenPort()));
    }
    // The floods fill every buffer on their way and then stall: wait until
    // the targets have pushed nothing more for a while.
    std::uint64_t lastFlooded = 0;
    auto lastChange = std::chrono::steady_clock::now();
    auto stalled = [&] {
        sample();
        if (flooded != lastFlooded) {
            lastFlooded = flooded;
            lastChange = std::chrono::steady_clock::now();
        }
        return flooded > 0 && millisecondsSince(lastChange) > 300;
    };
    EXPECT_TRUE(runUntil(context, stalled, std::chrono::seconds(20))) << "the floods never stall";
    const std::uint64_t floodedWhenStalled = flooded;
    double stuckSpeed = timedLiveTransfer(context, forwarder.listenPort(), liveBytes, sample);
    serveFor(std::chrono::milliseconds(500));
    sample();
    const std::uint64_t floodedAtEnd = flooded;

    // Memory held for the stalled floods stays small: no unbounded buffering.
    const long growthKiB = peakKiB - baselineKiB;
    EXPECT_LT(growthKiB, 64 * 1024) << "resident memory grew while peers did not read";
    // Once every buffer is full the targets can push little more: the
    // buffers' own growth, not a stream as fast as they can write.
    EXPECT_LT(floodedAtEnd - floodedWhenStalled, stuckCount * (4ull << 20));

    stop = true;
    for (auto& socket : stuck) resetSocket(*socket);
    Figures figures;
    figures.test = "client that never reads";
    figures.connections = stuckCount + 2;
    figures.bytesToTarget = 2 * liveBytes;
    figures.bytesToClient = 2 * liveBytes + floodedAtEnd;
    figures.faults = stuckCount;
    settle(figures);
    char notes[512];
    std::snprintf(notes, sizeof notes,
                  "RSS %ld KiB before, peak %ld KiB (+%ld KiB); targets pushed %s in all into %zu "
                  "unread connections, %s after stalling; live echo %.0f MiB/s alone, %.0f MiB/s "
                  "beside them",
                  baselineKiB, peakKiB, growthKiB, mebibytes(floodedAtEnd).c_str(), stuckCount,
                  mebibytes(floodedAtEnd - floodedWhenStalled).c_str(), aloneSpeed, stuckSpeed);
    figures.notes = notes;
    recordFigures(figures);
}

// --- Running out of descriptors ----------------------------------------------

enum class Fate { connecting, waiting, relayed, closed, refused };

// Connects, asks the target to echo, sends one byte and waits for its echo;
// the socket stays open until the test closes it.
asio::awaitable<void> holdingClient(tcp::socket& socket, std::uint16_t port, Fate& fate) {
    std::error_code connectError = co_await connectTo(socket, port);
    if (connectError) {
        fate = Fate::refused;
        co_return;
    }
    fate = Fate::waiting;
    bool asked = co_await sendByte(socket, 'e');
    bool sent = asked;
    if (asked) sent = co_await sendByte(socket, 'x');
    if (!sent) {
        fate = Fate::closed;
        co_return;
    }
    char echoed = co_await readByte(socket);
    if (fate == Fate::waiting) fate = echoed == 'x' ? Fate::relayed : Fate::closed;
}

std::size_t countFate(const std::vector<Fate>& fates, Fate wanted) {
    return static_cast<std::size_t>(std::count(fates.begin(), fates.end(), wanted));
}

// Descriptor numbers below limit that none of numbers takes: what a process
// with these descriptors open can still open under that limit.
int freeBelow(const std::vector<int>& numbers, int limit) {
    return limit - static_cast<int>(std::count_if(numbers.begin(), numbers.end(),
                                                  [limit](int n) { return n < limit; }));
}

// The open-file limit that leaves a process with these descriptors exactly
// `free` more to open.
int limitLeaving(const std::vector<int>& numbers, int free) {
    int limit = free;
    while (freeBelow(numbers, limit) < free) ++limit;
    return limit;
}

// Relays the limit leaves room for, and clients beyond them that must wait.
constexpr int kHeldRelays = 8;
constexpr std::size_t kWaitingClients = 24;

// The parameter is how many descriptors the forwarder inherits beyond its
// standard streams; one more or fewer must not change what the test sees.
class StressExhaustion : public StressTest, public ::testing::WithParamInterface<int> {};

TEST_P(StressExhaustion, OutOfDescriptorsItWaitsWithoutSpinningAndServesAgainOnceTheyAreFree) {
    const bool stop = false;
    std::uint64_t flooded = 0;
    auto echo = [&stop, &flooded](tcp::socket socket) {
        return stuckOrEchoTarget(std::move(socket), stop, flooded);
    };
    ForwarderOptions options;
    options.inheritedDescriptors = GetParam();
    ASSERT_NO_FATAL_FAILURE(startRelay(echo, options));
    asio::io_context& context = context_;
    StressForwarder& forwarder = *forwarder_;
    const pid_t pid = forwarder.process().pid();
    const std::uint16_t port = forwarder.listenPort();
    // One relay first shows that the forwarder works; it also fills the
    // checker runtimes' caches (UBSan's type cache needs a pipe for every
    // miss), which have no descriptor to spare once the limit is hit.
    auto noSample = [] {};
    // The checker runtimes open a pipe for a moment and close its two ends
    // one after the other: a look between those closes counts a descriptor
    // that is neither the relay's nor the forwarder's own. So counts are
    // taken once the open descriptors have stayed the same for a while.
    auto steadyDescriptors = [&] {
        std::vector<int> last = descriptorsOf(pid).numbers;
        std::sort(last.begin(), last.end());
        for (int same = 0, looks = 0; same < 4 && looks < 200; ++looks) {
            serveFor(std::chrono::milliseconds(25));
            std::vector<int> now = descriptorsOf(pid).numbers;
            std::sort(now.begin(), now.end());
            same = now == last ? same + 1 : 0;
            last = std::move(now);
        }
        return last;
    };
    EXPECT_GT(timedLiveTransfer(context, port, 1 << 16, noSample), 0.0);
    // The limit is counted from the descriptors open now, so that relay must
    // have closed both of its sockets first: a count taken between its two
    // closes would leave one descriptor free, and accept would never fail. A
    // pipe it spliced through stays pooled for the next burst, and is counted
    // with the rest.
    auto relayClosed = [&] { return forwarder.othersBeyondBaseline() == 0; };
    ASSERT_TRUE(serveUntil(relayClosed, std::chrono::seconds(10)))
        << "awaited the first relay's descriptors closed: " << forwarder.othersBeyondBaseline()
        << " beyond those open at start, pipes aside";

    // Room for exactly kHeldRelays relays of two descriptors each, counted
    // from the descriptor numbers actually open: the accept after them fails
    // with EMFILE itself, however many descriptors the forwarder inherited.
    const std::vector<int> open = steadyDescriptors();
    const int baseline = static_cast<int>(open.size());
    const int limit = limitLeaving(open, 2 * kHeldRelays);
    ASSERT_TRUE(limitOpenFiles(pid, limit)) << std::strerror(errno);
    const std::size_t clients = kHeldRelays + kWaitingClients;
    std::vector<Fate> fates(clients, Fate::connecting);
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    for (std::size_t i = 0; i < clients; ++i) {
        sockets.push_back(std::make_unique<tcp::socket>(context));
        spawn(context, holdingClient(*sockets.back(), port, fates[i]));
    }
    auto freeNow = [&] { return freeBelow(descriptorsOf(pid).numbers, limit); };
    auto full = [&] {
        return countFate(fates, Fate::relayed) == kHeldRelays && freeNow() == 0 &&
               acceptQueueLength(port) > 0;
    };
    ASSERT_TRUE(serveUntil(full, std::chrono::seconds(20)))
        << "awaited " << kHeldRelays << " relays, no descriptor left under the limit " << limit
        << " and clients in the accept queue; " << countFate(fates, Fate::relayed) << " relayed, "
        << freeNow() << " descriptors free, " << acceptQueueLength(port) << " queued";
    serveFor(std::chrono::milliseconds(300));

    // Exhausted, with clients waiting: the accept loop must wait, not spin on
    // its failing accepts.
    const auto period = std::chrono::milliseconds(2000);
    const int queuedBefore = acceptQueueLength(port);
    const auto cpuBefore = forwarder.process().cpuTime();
    serveFor(period);
    const auto cpuUsed = forwarder.process().cpuTime() - cpuBefore;
    const int queuedAfter = acceptQueueLength(port);
    const int freeAfter = freeNow();
    const std::size_t relayed = countFate(fates, Fate::relayed);
    const std::size_t closedAtOnce = countFate(fates, Fate::closed);
    EXPECT_GT(std::min(queuedBefore, queuedAfter), 0)
        << "clients waiting in the accept queue throughout: " << queuedBefore << " before, "
        << queuedAfter << " after";
    EXPECT_EQ(freeAfter, 0) << "descriptors free under the limit: accept never ran out";
    EXPECT_EQ(relayed, static_cast<std::size_t>(kHeldRelays));
    EXPECT_LT(cpuUsed.count(), period.count() * 3 / 10) << "the accept loop spins";

    // Released, it takes the connections that waited and serves new ones.
    for (auto& socket : sockets) socket->close();
    // The clients that waited are taken one after another once descriptors
    // are free again; a fresh client that came before they are all taken
    // could meet the limit itself, and be closed at once, as it should be.
    auto queueTaken = [&] { return acceptQueueLength(port) == 0; };
    ASSERT_TRUE(serveUntil(queueTaken, std::chrono::seconds(30)))
        << "awaited the waiting clients taken from the accept queue; " << acceptQueueLength(port)
        << " still queued";
    Figures figures;
    figures.test = "descriptor exhaustion, " + std::to_string(GetParam()) + " inherited";
    settle(figures, std::chrono::seconds(30));
    const std::uint64_t freshBytes = 1 << 20;
    double speed = timedLiveTransfer(context, port, freshBytes, noSample);
    EXPECT_GT(speed, 0.0);
    figures.connections = relayed + 2;
    figures.bytesToTarget = 2 * relayed + freshBytes + (1 << 16);
    figures.bytesToClient = relayed + freshBytes + (1 << 16);
    figures.faults = clients - relayed;
    char notes[512];
    std::snprintf(notes, sizeof notes,
                  "%d fds inherited beyond stdio, %d open before, limit %d; of %zu clients %zu "
                  "relayed, %zu closed at once, %d then %d queued; CPU %lld ms over %lld ms "
                  "exhausted",
                  GetParam(), baseline, limit, clients, relayed, closedAtOnce, queuedBefore,
                  queuedAfter, static_cast<long long>(cpuUsed.count()),
                  static_cast<long long>(period.count()));
    figures.notes = notes;
    recordFigures(figures);
}

INSTANTIATE_TEST_SUITE_P(WhicheverDescriptorsItInherits, StressExhaustion, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("NoneInherited")
                                                    : std::to_string(info.param) + "Inherited";
                         });

}  // namespace
}  // namespace mirvane::testing
