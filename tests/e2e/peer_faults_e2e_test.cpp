// What a relay does when a peer fails rather than ends: the other peer gets
// everything already sent to it and then a reset, as it would directly, and a
// peer that resets or gives up is noticed even while the relay waits on the
// other one, so no connection is held for a peer that is gone.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "support/test_support.hpp"

namespace mirvane::testing {
namespace {

constexpr std::size_t kAnswerBytes = 2 * 1024 * 1024;

// Waits until the peer has acknowledged everything sent on fd.
bool waitUntilAcknowledged(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return false;
        if (queued == 0) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
}

// A client on loopback whose receive buffer holds only a few KiB, so what is
// sent to it while it does not read stays with the forwarder.
Client clientWithSmallReceiveBuffer(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return Client(-1);
    }
    return Client(fd);
}

// Whether the process is stopped (by SIGSTOP), from /proc.
bool stoppedProcess(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name = line.rfind(')');
    return name != std::string::npos && line.size() > name + 2 && line[name + 2] == 'T';
}

// Holds a process stopped with SIGSTOP until released, and lets it go on
// however the test ends.
class HeldProcess {
  public:
    explicit HeldProcess(pid_t pid) : pid_(pid) {
        ::kill(pid_, SIGSTOP);
        const auto deadline = std::chrono::steady_clock::now() + kQuietLimit;
        while (!stoppedProcess(pid_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    ~HeldProcess() { release(); }
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;
    bool held() const { return stoppedProcess(pid_); }
    void release() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        pid_ = -1;
    }

  private:
    pid_t pid_;
};

// The forwarder with slot 0 relaying to a target that plays one kind of failing peer.
class PeerFaults : public ::testing::Test {
  protected:
    void startForwarder(std::uint16_t targetPort,
                        const std::vector<std::pair<std::string, std::string>>& more = {}) {
        listenPort = freePort();
        std::vector<std::pair<std::string, std::string>> entries = {
            {"forwarder0_listen_port", std::to_string(listenPort)},
            {"forwarder0_target_port", std::to_string(targetPort)}};
        entries.insert(entries.end(), more.begin(), more.end());
        dir.write("transfer_config.txt", configText(entries));
        forwarder = std::make_unique<ForwarderProcess>(dir.path());
        ASSERT_TRUE(forwarder->waitUntilRunning()) << forwarder->output();
        // A connection log is opened by its writer's thread, a moment after
        // the start: its descriptor belongs to the baseline, not to a relay.
        for (const auto& [key, value] : more) {
            if (key != "connection_log") continue;
            const auto deadline = std::chrono::steady_clock::now() + kQuietLimit;
            while (!std::filesystem::exists(dir.path() / value) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            ASSERT_TRUE(std::filesystem::exists(dir.path() / value)) << "the log was not opened";
            // The file appears a moment before open(2) returns its descriptor.
            std::this_thread::sleep_for(20ms);
        }
        baseline = forwarder->openNonPipeDescriptors();
    }

    // Every descriptor of the relay comes back within the bound a stuck
    // peer gets, with room for a loaded machine.
    ::testing::AssertionResult relayReleased() {
        return forwarder->waitForDescriptors(baseline, 5s + kQuietLimit);
    }

    TempDir dir;
    std::uint16_t listenPort = 0;
    std::unique_ptr<ForwarderProcess> forwarder;
    int baseline = 0;
};

TEST_F(PeerFaults, ATargetThatAnswersThenResetsOverAnUnreadUploadDeliversTheWholeAnswerThenAReset) {
    // The "413, closing" pattern: the target answers, waits until the answer
    // is acknowledged, then closes with the client's upload still unread,
    // which resets the connection.
    Server target("127.0.0.1", [](Client& connection) {
        ASSERT_TRUE(connection.sendAll(std::string(kAnswerBytes, 'a')));
        waitUntilAcknowledged(connection.fd(), 200ms);
        connection.reset();
    });
    startForwarder(target.port());
    Client client("127.0.0.1", listenPort);
    ASSERT_TRUE(client.connected());
    std::atomic<bool> reading{true};
    std::thread uploader([&] {
        const std::string block(64 * 1024, 'u');
        for (int i = 0; i < 256 && reading && client.sendAll(block); ++i) {
        }
    });
    // The client reads only once the target has reset: the answer must still
    // be there for it, as it would be directly.
    std::this_thread::sleep_for(300ms);
    std::string answer;
    const Client::End end = client.readUntilEnd(answer);
    reading = false;
    uploader.join();
    EXPECT_EQ(answer.size(), kAnswerBytes) << "bytes of the answer that arrived";
    EXPECT_EQ(end, Client::End::error) << "the target's reset is passed on, not an end of stream";
    EXPECT_TRUE(relayReleased());
}

TEST_F(PeerFaults, AnUploadIsTakenWhileTheAnswerOfATargetThatResetIsStillOnItsWay) {
    // The target answers more than the client's side can hold while it does
    // not read, then resets over an upload it never reads. A client that
    // reads only once its upload is out must not wait on the relay: its
    // input is taken (and dropped) while the answer still waits for it, as
    // the target's own socket would have taken it. The upload is more than
    // the client's own socket can hold.
    constexpr std::size_t kUpload = 16 * 1024 * 1024;
    // What the target sent, and what of it the forwarder had acknowledged
    // just before the reset: at least that much must arrive, at most all.
    struct Answer {
        std::size_t sent = 0;
        std::size_t acknowledged = 0;
    };
    std::promise<Answer> reset;
    Server target("127.0.0.1", [&](Client& connection) {
        const std::string block(64 * 1024, 'a');
        std::size_t sent = 0;
        const auto deadline = std::chrono::steady_clock::now() + 500ms;
        while (std::chrono::steady_clock::now() < deadline) {
            const ssize_t n =
                ::send(connection.fd(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
            if (n <= 0) std::this_thread::sleep_for(10ms);
        }
        int unacknowledged = 0;
        ::ioctl(connection.fd(), SIOCOUTQ, &unacknowledged);
        connection.reset();
        reset.set_value({sent, sent - static_cast<std::size_t>(unacknowledged)});
    });
    startForwarder(target.port());
    Client client = clientWithSmallReceiveBuffer(listenPort);
    ASSERT_TRUE(client.connected());
    std::future<Answer> answered = reset.get_future();
    ASSERT_EQ(answered.wait_for(2 * kQuietLimit), std::future_status::ready);
    const Answer sent = answered.get();
    EXPECT_TRUE(client.sendAll(std::string(kUpload, 'u')))
        << "the upload stalled behind the answer the client had not read yet";
    std::string answer;
    const Client::End end = client.readUntilEnd(answer);
    EXPECT_GE(answer.size(), sent.acknowledged) << "bytes of the answer that arrived";
    EXPECT_LE(answer.size(), sent.sent) << "bytes of the answer that arrived";
    EXPECT_EQ(end, Client::End::error) << "the target's reset is passed on, not an end of stream";
    EXPECT_TRUE(relayReleased());
}

TEST_F(PeerFaults, AClientThatResetsMidUploadResetsTheTargetInsteadOfEndingItsStream) {
    std::atomic<int> targetEnd{-1};
    std::atomic<std::size_t> targetGot{0};
    Server target("127.0.0.1", [&](Client& connection) {
        std::string upload;
        targetEnd = static_cast<int>(connection.readUntilEnd(upload));
        targetGot = upload.size();
    });
    startForwarder(target.port());
    {
        Client client("127.0.0.1", listenPort);
        ASSERT_TRUE(client.sendAll(std::string(256 * 1024, 'u')));
        // Mid-upload, not mid-connect: a reset while the target is still being
        // connected ends the attempt, and a slow (sanitized) build may still
        // be connecting 100 ms on.
        const auto connected = std::chrono::steady_clock::now() + kQuietLimit;
        while (target.accepted() == 0 && std::chrono::steady_clock::now() < connected)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);
        client.reset();
    }
    const auto deadline = std::chrono::steady_clock::now() + kQuietLimit;
    while (targetEnd == -1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(targetGot.load(), 256u * 1024) << "bytes the target read before the end";
    EXPECT_EQ(targetEnd.load(), static_cast<int>(Client::End::error))
        << "a truncated upload must not look complete to the target";
    EXPECT_TRUE(relayReleased());
}

TEST_F(PeerFaults, AClientThatResetsWhileTheRelayWaitsOnATargetThatNeverReadsIsReleased) {
    std::atomic<bool> targetSawReset{false};
    Server target("127.0.0.1", [&](Client& connection) {
        // Never reads; learns of the end only from its socket.
        pollfd watch{connection.fd(), 0, 0};
        if (::poll(&watch, 1, static_cast<int>((10s + kQuietLimit).count() * 1000)) == 1 &&
            (watch.revents & (POLLERR | POLLHUP)) != 0)
            targetSawReset = true;
    });
    startForwarder(target.port());
    {
        Client client("127.0.0.1", listenPort);
        ASSERT_TRUE(client.connected());
        // Until the target's, the forwarder's and the client's buffers are
        // full: sends find no room twice, 100 ms apart.
        const std::string block(64 * 1024, 'u');
        for (int full = 0, round = 0; full < 2 && round < 1000; ++round) {
            if (::send(client.fd(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
                full = 0;
            } else {
                ++full;
                std::this_thread::sleep_for(100ms);
            }
        }
        client.reset();
    }
    EXPECT_TRUE(relayReleased());
    const auto deadline = std::chrono::steady_clock::now() + kQuietLimit;
    while (!targetSawReset && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(targetSawReset) << "the target's connection ends with a reset";
}

TEST_F(PeerFaults, AClientThatResetsWhileItsTargetIsStillBeingConnectedIsReleasedAtOnce) {
    // A target whose accept queue is full drops every further connection
    // attempt unanswered, as an unreachable host does.
    FullListener full;
    ASSERT_TRUE(full.full());
    const std::uint16_t targetPort = full.port();
    startForwarder(targetPort);
    {
        Client client("127.0.0.1", listenPort);
        ASSERT_TRUE(client.connected());
        std::this_thread::sleep_for(200ms);
        client.reset();
    }
    EXPECT_TRUE(forwarder->waitForDescriptors(baseline, kQuietLimit))
        << "the attempt to connect ends with the client";
}

TEST_F(PeerFaults, ATargetThatAnswersThenResetsBeforeItsConnectIsTakenDeliversTheAnswerThenAReset) {
    // The forwarder's connect is made, answered and reset while the process
    // is held, so its loop takes the connect's completion only once the
    // reset has come: the connect then reports the reset as its error
    // (ECONNRESET, or EPIPE when the target had ended its stream first),
    // though the connection was made and the answer waits in its socket.
    constexpr std::size_t kGreeting = 100;
    for (const bool endsStreamFirst : {false, true}) {
        SCOPED_TRACE(endsStreamFirst ? "the target ends its stream, then resets"
                                     : "the target resets");
        std::filesystem::remove(dir.path() / "connections.log");
        FullListener target;
        ASSERT_TRUE(target.full());
        startForwarder(target.port(), {{"connection_log", "connections.log"}});
        Client client("127.0.0.1", listenPort);
        ASSERT_TRUE(client.connected());
        // The client's socket and the target's: the first connection attempt
        // is on its way, and dropped by the full queue.
        const auto opened = std::chrono::steady_clock::now() + kQuietLimit;
        while (forwarder->openNonPipeDescriptors() < baseline + 2 &&
               std::chrono::steady_clock::now() < opened)
            std::this_thread::sleep_for(1ms);
        ASSERT_GE(forwarder->openNonPipeDescriptors(), baseline + 2)
            << "the forwarder opened no socket to the target";
        std::this_thread::sleep_for(100ms);
        {
            HeldProcess held(forwarder->pid());
            ASSERT_TRUE(held.held());
            // Frees the queue; the system retransmits the attempt after about
            // a second and completes it while the forwarder is held.
            ASSERT_TRUE(target.accept(kQuietLimit).connected());
            Client connection = target.accept(5s + kQuietLimit);
            ASSERT_TRUE(connection.connected()) << "the forwarder's retransmitted connect";
            ASSERT_TRUE(connection.sendAll(std::string(kGreeting, 'g')));
            if (endsStreamFirst) connection.shutdownWrite();
            ASSERT_TRUE(waitUntilAcknowledged(connection.fd(), kQuietLimit));
            connection.reset();
            // Time for the reset to arrive before the forwarder goes on.
            std::this_thread::sleep_for(50ms);
            ASSERT_TRUE(held.held());
        }
        std::string answer;
        const Client::End end = client.readUntilEnd(answer);
        EXPECT_EQ(answer, std::string(kGreeting, 'g'))
            << "the target's answer, as it would arrive directly";
        EXPECT_EQ(end, Client::End::error)
            << "the target's reset is passed on, not an end of stream";
        EXPECT_TRUE(relayReleased());
        std::string log;
        const auto deadline = std::chrono::steady_clock::now() + kQuietLimit;
        while ((log = dir.read("connections.log")).find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_NE(log.find(" end=target-reset\n"), std::string::npos) << log;
        forwarder.reset();
    }
}

}  // namespace
}  // namespace mirvane::testing
