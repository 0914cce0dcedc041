// Peers that vanish without a word (a host switched off, a link cut): the
// relay must not hold their connections, nor the other peer's, for long, and
// must leave a live peer that merely stops reading alone. The test runs in a
// network namespace of its own, where a firewall rule makes a peer vanish.
// It waits out the keep-alive horizon, so it carries the label slow.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace mirvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A vanished peer is given up on by keep-alive (15 s + 9 x 15 s) or, with
// data unacknowledged, by the relay's own look every 10 s; the rest is room
// for a loaded machine.
constexpr auto kReleaseBound = 150s + 2 * 10s + 20s;
// Longer than that horizon: a live peer that stops reading this long keeps
// its connection.
constexpr auto kReaderPause = 200s;
constexpr std::size_t kLiveReaderBytes = 8 * 1024 * 1024;

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Moves this process into a network namespace of its own with loopback up;
// empty on success, else why the test cannot run here.
std::string enterOwnNetwork() {
    if (::unshare(CLONE_NEWNET) != 0)
        return "cannot make a network namespace (needs root): " + std::string(strerror(errno));
    if (!run("ip link set lo up")) return "cannot bring loopback up (iproute2 missing?)";
    if (!run("nft add table inet vanish") ||
        !run("nft 'add chain inet vanish input { type filter hook input priority 0; }'"))
        return "cannot set firewall rules (nftables missing?)";
    return {};
}

// From now on every packet from or to this local port is dropped.
void vanish(std::uint16_t port) {
    const std::string p = std::to_string(port);
    ASSERT_TRUE(run("nft add rule inet vanish input tcp sport " + p + " drop"));
    ASSERT_TRUE(run("nft add rule inet vanish input tcp dport " + p + " drop"));
}

std::uint16_t localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

// How a connection ended for one peer, and when.
struct Ending {
    Client::End end = Client::End::timeout;
    Clock::time_point at{};
    std::size_t bytes = 0;
};

// Reads and counts until the stream ends or fails, or limit passes.
Ending waitForEnd(int fd, Clock::time_point from, Clock::duration limit) {
    Ending ending;
    char buffer[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(from + limit - Clock::now());
        if (left.count() <= 0) return ending;
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) == 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            ending.bytes += static_cast<std::size_t>(n);
            continue;
        }
        ending.end = n == 0 ? Client::End::endOfStream : Client::End::error;
        ending.at = Clock::now();
        return ending;
    }
}

// Sends without waiting until the peer's, the relay's and the own buffers
// are full: sends find no room twice, 100 ms apart.
void fillBuffers(int fd) {
    const std::string block(64 * 1024, 'd');
    for (int full = 0, round = 0; full < 2 && round < 2000; ++round) {
        if (::send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
            full = 0;
        } else {
            ++full;
            std::this_thread::sleep_for(100ms);
        }
    }
}

std::string seconds(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count() /
                          1000.0) +
           " s";
}

// The forwarder relaying slot 0 to a target, on the engine the launcher gives it.
struct Relay {
    Relay(std::uint16_t targetPort, const std::vector<std::string>& launcher)
        : listenPort(freePort()) {
        dir.write("transfer_config.txt",
                  configText({{"forwarder0_listen_port", std::to_string(listenPort)},
                              {"forwarder0_target_port", std::to_string(targetPort)}}));
        ForwarderOptions options;
        options.launcher = launcher;
        process = std::make_unique<ForwarderProcess>(dir.path(), options);
        running = process->waitUntilRunning();
        baseline = process->openNonPipeDescriptors();
    }
    TempDir dir;
    std::uint16_t listenPort;
    std::unique_ptr<ForwarderProcess> process;
    bool running = false;
    int baseline = 0;
};

// What one scenario saw: how the connection ended for the peer that stayed,
// counted from when the other vanished (or the reader resumed), and whether
// the forwarder then held none of the connection's descriptors.
struct Outcome {
    std::string failure;
    Ending ending;
    Clock::duration after{};
    bool released = false;
    std::string descriptors;
};

bool waitFor(const std::atomic<bool>& flag, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!flag && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return flag;
}

void checkReleased(Relay& relay, Outcome& outcome) {
    const ::testing::AssertionResult released =
        relay.process->waitForDescriptors(relay.baseline, 5s);
    outcome.released = released;
    outcome.descriptors = released.message();
}

// The target vanishes while the client keeps its end of an idle connection
// open: keep-alive gives the target up, and the client gets a reset.
Outcome targetVanishesFromAnIdleConnection(const std::vector<std::string>& launcher) {
    Outcome outcome;
    std::atomic<bool> relaying{false};
    Server target("127.0.0.1", [&](Client& connection) {
        char byte = 0;
        if (::recv(connection.fd(), &byte, 1, 0) == 1) relaying = true;
        // Holds the connection until the server goes.
        pollfd nothing{connection.fd(), 0, 0};
        ::poll(&nothing, 1, -1);
    });
    Relay relay(target.port(), launcher);
    Client client("127.0.0.1", relay.listenPort);
    if (!relay.running || !client.sendAll("x") || !waitFor(relaying, 10s)) {
        outcome.failure = "no relay to the target: " + relay.process->output();
        return outcome;
    }
    vanish(target.port());
    const Clock::time_point vanished = Clock::now();
    outcome.ending = waitForEnd(client.fd(), vanished, kReleaseBound);
    outcome.after = outcome.ending.at - vanished;
    checkReleased(relay, outcome);
    return outcome;
}

// The client stops reading, the target fills every buffer on the way, then
// the client vanishes: with data waiting for it, keep-alive never runs, so
// only the relay's look at waiting sends gives it up; the target gets a reset.
Outcome clientVanishesWithDataWaitingForIt(const std::vector<std::string>& launcher) {
    Outcome outcome;
    std::atomic<bool> full{false};
    std::atomic<bool> ended{false};
    Server target("127.0.0.1", [&](Client& connection) {
        fillBuffers(connection.fd());
        full = true;
        outcome.ending = waitForEnd(connection.fd(), Clock::now(), kReleaseBound + 60s);
        ended = true;
    });
    Relay relay(target.port(), launcher);
    Client client("127.0.0.1", relay.listenPort);
    if (!relay.running || !client.connected() || !waitFor(full, 60s)) {
        outcome.failure = "the buffers never filled: " + relay.process->output();
        return outcome;
    }
    vanish(localPort(client.fd()));
    const Clock::time_point vanished = Clock::now();
    waitFor(ended, kReleaseBound + 90s);
    outcome.after = outcome.ending.at - vanished;
    checkReleased(relay, outcome);
    return outcome;
}

// The client vanishes, then the target answers with less than a socket
// buffer: no send waits for room, but the answer sits unacknowledged, so
// keep-alive never runs; the relay's look at unacknowledged data gives the
// client up, and the target gets a reset.
Outcome clientVanishesBeforeASmallAnswer(const std::vector<std::string>& launcher) {
    Outcome outcome;
    std::atomic<bool> asked{false};
    std::atomic<bool> answer{false};
    std::atomic<bool> ended{false};
    Server target("127.0.0.1", [&](Client& connection) {
        char byte = 0;
        if (::recv(connection.fd(), &byte, 1, 0) != 1) return;
        asked = true;
        while (!answer) std::this_thread::sleep_for(10ms);
        if (!connection.sendAll(std::string(10 * 1000, 'r'))) return;
        outcome.ending = waitForEnd(connection.fd(), Clock::now(), kReleaseBound + 60s);
        ended = true;
    });
    Relay relay(target.port(), launcher);
    Client client("127.0.0.1", relay.listenPort);
    if (!relay.running || !client.sendAll("?") || !waitFor(asked, 10s)) {
        answer = true;
        outcome.failure = "no relay to the target: " + relay.process->output();
        return outcome;
    }
    vanish(localPort(client.fd()));
    const Clock::time_point vanished = Clock::now();
    answer = true;
    waitFor(ended, kReleaseBound + 90s);
    outcome.after = outcome.ending.at - vanished;
    checkReleased(relay, outcome);
    return outcome;
}

// A live client that stops reading for longer than the horizon, with data
// waiting for it, still gets every byte and the end of stream once it reads.
Outcome liveReaderPausesPastTheHorizon(const std::vector<std::string>& launcher) {
    Outcome outcome;
    Server target("127.0.0.1", [&](Client& connection) {
        const std::string data(kLiveReaderBytes, 'l');
        for (std::size_t sent = 0; sent < data.size();) {
            const ssize_t n =
                ::send(connection.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(connection.fd(), SHUT_WR);
        char byte = 0;
        ::recv(connection.fd(), &byte, 1, 0);
    });
    Relay relay(target.port(), launcher);
    Client client("127.0.0.1", relay.listenPort);
    if (!relay.running || !client.connected()) {
        outcome.failure = "no relay: " + relay.process->output();
        return outcome;
    }
    std::this_thread::sleep_for(kReaderPause);
    const Clock::time_point resumed = Clock::now();
    outcome.ending = waitForEnd(client.fd(), resumed, 60s);
    outcome.after = outcome.ending.at - resumed;
    client.shutdownWrite();
    checkReleased(relay, outcome);
    return outcome;
}

class VanishedPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string reason = enterOwnNetwork(); !reason.empty()) GTEST_SKIP() << reason;
    }
};

TEST_F(VanishedPeers, AreGivenUpNearTheKeepAliveHorizonWhileALiveReaderThatPausesKeepsItsData) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> engines = {
        {"io_uring", {}}, {"epoll", {MIRVANE_WITHOUT_IO_URING, "EPERM"}}};
    using Scenario = Outcome (*)(const std::vector<std::string>&);
    const std::vector<std::pair<std::string, Scenario>> scenarios = {
        {"target vanishes from an idle connection", &targetVanishesFromAnIdleConnection},
        {"client vanishes with data waiting for it", &clientVanishesWithDataWaitingForIt},
        {"live reader pauses past the horizon", &liveReaderPausesPastTheHorizon},
        {"client vanishes before a small answer", &clientVanishesBeforeASmallAnswer}};
    // Every scenario on every engine at once: each waits out the horizon.
    std::vector<std::pair<std::string, std::future<Outcome>>> running;
    for (const auto& [engine, launcher] : engines)
        for (const auto& [name, scenario] : scenarios)
            running.emplace_back(engine + ": " + name,
                                 std::async(std::launch::async, scenario, launcher));
    for (std::size_t i = 0; i < running.size(); ++i) {
        SCOPED_TRACE(running[i].first);
        const Outcome outcome = running[i].second.get();
        ASSERT_EQ(outcome.failure, "");
        const bool live = i % scenarios.size() == 2;
        if (live) {
            EXPECT_EQ(outcome.ending.end, Client::End::endOfStream);
            EXPECT_EQ(outcome.ending.bytes, kLiveReaderBytes);
        } else {
            EXPECT_EQ(outcome.ending.end, Client::End::error)
                << "the peer that stayed gets a reset within " << seconds(kReleaseBound)
                << " (timeout means still held)";
        }
        std::cout << "[ figures  ] " << running[i].first << ": "
                  << (outcome.ending.end == Client::End::timeout
                          ? std::string("still open")
                          : "ended after " + seconds(outcome.after))
                  << '\n';
        EXPECT_TRUE(outcome.released) << outcome.descriptors;
    }
}

}  // namespace
}  // namespace mirvane::testing
