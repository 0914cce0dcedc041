// Hundreds of simultaneous connections through the real binary, both directions
// at once in random chunks with random pauses, half-closed in random order:
// every byte is checked end to end.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstring>

#include "stress/stress_support.hpp"
#include "stress/traffic.hpp"

namespace mirvane::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// Which side ends its sending first: each on its own, the client before the
// target may end, or the target before the client may end.
enum class CloseOrder { independent, clientFirst, targetFirst };

// What one connection will carry, fixed before anything connects. The client and target coroutines
// both read the same plan, so each knows the size and seed of the stream it sends and can
// regenerate the one it should receive.
struct Plan {
    std::uint64_t toTarget = 0;
    std::uint64_t toClient = 0;
    CloseOrder order = CloseOrder::independent;
    std::uint64_t seed = 0;
};

// What happened on one connection, filled in from both ends: the client coroutine writes
// sentByClient and atClient, the target coroutine sentByTarget and atTarget. A direction is judged
// by pairing one side's sent hash with the other side's Received.
struct Outcome {
    bool connected = false;
    StreamHash sentByClient;
    StreamHash sentByTarget;
    Received atTarget;
    Received atClient;
    bool clientDone = false;
    bool targetDone = false;
};

constexpr Pacing kPacing{64 * 1024, 16, std::chrono::microseconds(2000)};

// Splits total bytes over count directions at random, a few of them empty.
std::vector<std::uint64_t> randomSizes(std::size_t count, std::uint64_t total,
                                       std::mt19937_64& random) {
    std::vector<double> weights(count);
    double sum = 0;
    for (double& weight : weights) {
        // About one weight in twenty is zero, which gives that direction no share of the total, so
        // an immediate half-close is exercised as well.
        weight = random() % 20 == 0 ? 0.0 : static_cast<double>(random() % 1000 + 1);
        sum += weight;
    }
    std::vector<std::uint64_t> sizes(count);
    std::uint64_t given = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sizes[i] = static_cast<std::uint64_t>(static_cast<double>(total) * weights[i] / sum);
        given += sizes[i];
    }
    // The casts round each share down, so the remainder goes to the first direction to keep the
    // sum exact: 10 bytes over three equal weights give 3, 3, 3, and the last byte makes it 4, 3,
    // 3.
    sizes[0] += total - given;
    return sizes;
}

std::vector<Plan> makePlans(std::size_t count, std::uint64_t total, std::uint64_t seed) {
    // All draws come from this one generator in a fixed order, so the same count, total and seed
    // rebuild the same plans.
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> sizes = randomSizes(count * 2, total, random);
    std::vector<Plan> plans(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Sizes lie in pairs: connection 3 takes sizes[6] towards the target and sizes[7] towards
        // the client.
        plans[i].toTarget = sizes[2 * i];
        plans[i].toClient = sizes[2 * i + 1];
        plans[i].order = static_cast<CloseOrder>(random() % 3);
        plans[i].seed = random();
    }
    return plans;
}

// One side's sending half: the stream, then its half-close, after the peer's
// end when the plan says the peer ends first.
asio::awaitable<void> sendThenEnd(tcp::socket& socket, std::uint64_t seed, std::uint64_t size,
                                  StreamHash& hash, bool waitForPeer, const bool& peerEnded) {
    // The pacing generator gets a seed different from the stream's own, while both still follow
    // from the plan.
    std::mt19937_64 random(seed ^ 0x5bd1e995);
    co_await sendStream(socket, ByteStream(seed), size, hash, random, kPacing);
    // Only the side named to end second waits here. Its own receiving half runs alongside and
    // supplies the flag; if both sides waited for each other, neither would half-close.
    if (waitForPeer) co_await waitForFlag(socket, peerEnded);
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> runClient(std::uint16_t port, std::uint64_t id, const Plan& plan,
                                Outcome& outcome) {
    tcp::socket socket(co_await asio::this_coro::executor);
    std::error_code connectError = co_await connectTo(socket, port);
    if (connectError) {
        outcome.clientDone = true;
        co_return;
    }
    outcome.connected = true;
    // The first eight bytes carry the connection's index, because the target sees only connections
    // from the forwarder and could not otherwise tell which plan applies. Both ends run in this
    // process, so the bytes need no fixed byte order. They are not counted in the plan's sizes.
    char header[8];
    std::memcpy(header, &id, sizeof header);
    auto headerBuffer = asio::buffer(header);
    co_await asio::async_write(socket, headerBuffer, kUseTuple);
    auto sending = sendThenEnd(socket, plan.seed, plan.toTarget, outcome.sentByClient,
                               plan.order == CloseOrder::targetFirst, outcome.atClient.finished);
    // The target sends from plan.seed + 1 and the client from plan.seed, so the two directions
    // carry differently seeded streams and serveTarget mirrors this choice.
    auto receiving = receiveStream(socket, ByteStream(plan.seed + 1), outcome.atClient);
    // Sending and receiving have to run together: if each side sent everything before it read,
    // large streams could fill the buffers in both directions and stall.
    auto both = std::move(sending) && std::move(receiving);
    co_await std::move(both);
    outcome.clientDone = true;
}

asio::awaitable<void> serveTarget(tcp::socket socket, const std::vector<Plan>& plans,
                                  std::vector<Outcome>& outcomes) {
    std::uint64_t id = 0;
    char header[8];
    auto headerBuffer = asio::buffer(header);
    auto [error, n] = co_await asio::async_read(socket, headerBuffer, kUseTuple);
    // Leaving before the id is known marks no outcome, so targetDone stays false and a connected
    // client keeps the case waiting until its stall or time limit.
    if (error) co_return;
    std::memcpy(&id, header, sizeof header);
    // The id indexes both vectors, so it is checked against the number of plans first.
    if (id >= plans.size()) co_return;
    const Plan& plan = plans[id];
    Outcome& outcome = outcomes[id];
    auto sending = sendThenEnd(socket, plan.seed + 1, plan.toClient, outcome.sentByTarget,
                               plan.order == CloseOrder::clientFirst, outcome.atTarget.finished);
    auto receiving = receiveStream(socket, ByteStream(plan.seed), outcome.atTarget);
    auto both = std::move(sending) && std::move(receiving);
    co_await std::move(both);
    outcome.targetDone = true;
}

// Bytes missing, extra or changed in one direction.
std::uint64_t damage(std::uint64_t expected, const StreamHash& sent, const Received& received) {
    // Counts are unsigned, so the smaller is taken from the larger. With 100 bytes expected, 98
    // received and 3 mismatched, the damage is 2 + 3 = 5.
    std::uint64_t difference =
        expected > received.bytes ? expected - received.bytes : received.bytes - expected;
    std::uint64_t changed = received.mismatched;
    // The hashes are a second check: when count and contents look right but the digests differ, at
    // least one byte is reported.
    if (difference == 0 && changed == 0 && sent.digest() != received.hash.digest()) changed = 1;
    return difference + changed;
}

using StressIntegrity = StressTest;

TEST_F(StressIntegrity, EveryByteOfHundredsOfConcurrentTwoWayConnectionsArrivesIntact) {
    const std::size_t connections = kUnderSanitizer ? 160 : 320;
    const std::uint64_t total = scaled(std::uint64_t{1} << 30) + 7919;
    // Every run draws a new seed; the notes record it so that a run's plans can be rebuilt.
    const std::uint64_t seed = std::random_device{}();
    const std::vector<Plan> plans = makePlans(connections, total, seed);
    // Sized once and not resized afterwards, because the running coroutines hold references to its
    // elements.
    std::vector<Outcome> outcomes(connections);
    auto handler = [&plans, &outcomes](tcp::socket socket) {
        return serveTarget(std::move(socket), plans, outcomes);
    };
    ASSERT_NO_FATAL_FAILURE(startRelay(handler));

    auto start = std::chrono::steady_clock::now();
    for (std::size_t id = 0; id < connections; ++id)
        spawn(context_, runClient(forwarder_->listenPort(), id, plans[id], outcomes[id]));
    // A client that failed to connect is not waited for at the target, where no coroutine may ever
    // learn its id.
    auto allDone = [&outcomes] {
        for (const Outcome& o : outcomes)
            if (!o.clientDone || (o.connected && !o.targetDone)) return false;
        return true;
    };
    // Progress is measured by bytes received at both ends, so a slow run goes on while a stalled
    // one is ended early.
    auto moved = [&outcomes] {
        std::uint64_t bytes = 0;
        for (const Outcome& o : outcomes) bytes += o.atTarget.bytes + o.atClient.bytes;
        return bytes;
    };
    bool finished =
        runWhileMoving(context_, allDone, moved, kStallLimit, std::chrono::seconds(200));
    long long elapsed = millisecondsSince(start);
    EXPECT_TRUE(finished) << "awaited every connection's bytes and both ends of stream; "
                          << "nothing moved for " << kStallLimit.count()
                          << " ms or the time limit passed";

    Figures figures;
    figures.test = "integrity under concurrency";
    figures.connections = connections;
    std::size_t intact = 0;
    for (std::size_t id = 0; id < connections; ++id) {
        const Plan& plan = plans[id];
        const Outcome& o = outcomes[id];
        figures.bytesToTarget += o.atTarget.bytes;
        figures.bytesToClient += o.atClient.bytes;
        std::uint64_t lost = damage(plan.toTarget, o.sentByClient, o.atTarget) +
                             damage(plan.toClient, o.sentByTarget, o.atClient);
        figures.bytesLostOrCorrupted += lost;
        // Matching bytes are not enough: both receivers must also have seen the end of stream,
        // which shows that each half-close was carried across.
        bool ok = o.connected && lost == 0 && o.atTarget.endOfStream && o.atClient.endOfStream;
        intact += ok;
        EXPECT_TRUE(ok) << "connection " << id << ": lost " << lost << ", to target "
                        << o.atTarget.bytes << "/" << plan.toTarget << ", to client "
                        << o.atClient.bytes << "/" << plan.toClient;
    }
    EXPECT_EQ(intact, connections);
    // Fills in the descriptor figures and checks them, so it has to come before the figures are
    // recorded.
    settle(figures);
    double seconds = static_cast<double>(elapsed) / 1000.0;
    figures.notes = "seed " + std::to_string(seed) + ", " + std::to_string(elapsed) + " ms, " +
                    std::to_string(static_cast<long long>(
                        static_cast<double>(figures.bytesToTarget + figures.bytesToClient) /
                        (1024.0 * 1024.0) / seconds)) +
                    " MiB/s both ways together";
    recordFigures(figures);
}

}  // namespace
}  // namespace mirvane::testing
