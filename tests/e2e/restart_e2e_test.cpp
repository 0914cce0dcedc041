// Stopping the forwarder gives its ports back by the time the process has
// exited, so starting it again at once always listens.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace mirvane::testing {
namespace {

constexpr int kRestarts = 20;
constexpr std::string_view kStartedLine = "转发器 1: 服务启动成功！";

// Whether a new listener could take the port now, as the forwarder's own
// would: dual-stack, with SO_REUSEADDR so that closed connections lingering
// in TIME_WAIT do not count.
::testing::AssertionResult portIsFree(std::uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ::testing::AssertionFailure() << "no socket";
    const int on = 1;
    const int off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::listen(fd, 1) == 0;
    const int error = errno;
    ::close(fd);
    if (bound) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "port " << port << " still taken: " << strerror(error);
}

// Relays that each have had an echo back. Busy ones then keep sending
// without reading, so data waits in both directions when the forwarder
// stops; the senders give up once it has gone. Idle ones send nothing more,
// so each direction waits to receive.
class Relays {
  public:
    Relays(std::uint16_t port, int count, bool busy) {
        for (int i = 0; i < count; ++i) {
            clients_.push_back(std::make_unique<Client>(i % 2 ? "::1" : "127.0.0.1", port));
            Client& client = *clients_.back();
            std::string echoed;
            established_ = established_ && client.sendAll("hello") && client.readExactly(5, echoed);
            if (!busy) continue;
            senders_.emplace_back([&client] {
                const std::string block(64 * 1024, 'b');
                for (int sent = 0; sent < 256 && client.sendAll(block); ++sent) {
                }
            });
        }
    }
    ~Relays() {
        // Each sender gives up before its socket is closed under it.
        for (auto& client : clients_) ::shutdown(client->fd(), SHUT_RDWR);
        for (auto& sender : senders_) sender.join();
    }
    bool established() const { return established_; }

  private:
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<std::thread> senders_;
    bool established_ = true;
};

// Writes a configuration whose slot 0 listens on a free port, relaying to
// targetPort on loopback; returns the port.
std::uint16_t configureSlot(const TempDir& dir, std::uint16_t targetPort) {
    const std::uint16_t port = freePort();
    dir.write("transfer_config.txt",
              configText({{"forwarder0_listen_port", std::to_string(port)},
                          {"forwarder0_target_ip", "127.0.0.1"},
                          {"forwarder0_target_port", std::to_string(targetPort)}}));
    return port;
}

struct StopCase {
    int signal;
    const char* name;
    int relays;
    bool busy;
};

void PrintTo(const StopCase& stop, std::ostream* out) {
    *out << stop.name;
}

class RestartAtOnce : public ::testing::TestWithParam<StopCase> {};

TEST_P(RestartAtOnce, EveryStartListensAndEveryStopFreesThePortBeforeTheProcessHasExited) {
    const StopCase stop = GetParam();
    Server target("127.0.0.1", echoHandler);
    TempDir dir;
    const std::uint16_t port = configureSlot(dir, target.port());
    for (int round = 1; round <= kRestarts; ++round) {
        SCOPED_TRACE("start " + std::to_string(round) + " of " + std::to_string(kRestarts));
        ForwarderProcess forwarder(dir.path());
        ASSERT_TRUE(forwarder.waitUntilRunning()) << forwarder.output();
        ASSERT_NE(forwarder.output().find(kStartedLine), std::string::npos) << forwarder.output();
        std::optional<Relays> relays;
        if (stop.relays > 0) {
            relays.emplace(port, stop.relays, stop.busy);
            ASSERT_TRUE(relays->established()) << "a relay did not echo before the stop";
        }
        const int status = forwarder.stop(stop.signal);
        // Checked before anything else runs: the next start may come this soon.
        ASSERT_TRUE(portIsFree(port));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == stop.signal)
            << "the exit status tells the signal; status " << status;
        EXPECT_EQ(forwarder.drainOutput(100ms), "") << "a stop prints nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStopRequest, RestartAtOnce,
                         ::testing::Values(StopCase{SIGINT, "Interrupt", 0, false},
                                           StopCase{SIGTERM, "Terminate", 0, false},
                                           StopCase{SIGHUP, "Hangup", 0, false},
                                           StopCase{SIGINT, "InterruptWithRelays", 8, true},
                                           StopCase{SIGTERM, "TerminateWithRelays", 8, true},
                                           StopCase{SIGTERM, "TerminateWithIdleRelays", 8, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs the forwarder as on a machine with that many usable processors, so
// with as many loops as the engine takes there.
ForwarderOptions withProcessors(int processors) {
    ForwarderOptions options;
    options.launcher = {"/usr/bin/env", "LD_PRELOAD=" MIRVANE_PROCESSOR_COUNT_LIBRARY,
                        "MIRVANE_TEST_PROCESSORS=" + std::to_string(processors)};
#if defined(MIRVANE_TEST_UNDER_ASAN)
    // The sanitizer's runtime then no longer comes first among the libraries.
    const char* given = std::getenv("ASAN_OPTIONS");
    options.launcher.push_back(std::string("ASAN_OPTIONS=") + (given != nullptr ? given : "") +
                               ":verify_asan_link_order=0");
#endif
    return options;
}

// Threads of a process, from /proc.
int threadsOf(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

// A crash restart (systemd's comes 100 ms after the crash by default) gets
// every port back however many loops ran: a process that has been reaped
// holds no listener, so a start right after it listens and relays.
class CrashRestart : public ::testing::TestWithParam<int> {};

TEST_P(CrashRestart, AStartRightAfterAKillWithRelaysOpenListensAndRelays) {
    const int loops = GetParam();
    const ForwarderOptions options = withProcessors(loops);
    Server target("127.0.0.1", echoHandler);
    TempDir dir;
    const std::uint16_t port = configureSlot(dir, target.port());
    std::optional<ForwarderProcess> forwarder(std::in_place, dir.path(), options);
    ASSERT_TRUE(forwarder->waitUntilRunning()) << forwarder->output();
    // A loop thread each, besides the main one.
    ASSERT_GT(threadsOf(forwarder->pid()), loops) << "the forwarder runs fewer loops than asked";
    for (int round = 1; round <= kRestarts; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round) + " of " + std::to_string(kRestarts));
        // Open at the kill, busy and idle alike: each loop has relays, sends
        // in flight and receives waiting.
        Relays busy(port, 4, true);
        Relays idle(port, 4, false);
        ASSERT_TRUE(busy.established() && idle.established()) << "a relay did not echo";
        const int status = forwarder->stop(SIGKILL);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        // Free the moment the old process has been reaped, and taken by a
        // start at once.
        ASSERT_TRUE(portIsFree(port));
        forwarder.emplace(dir.path(), options);
        ASSERT_TRUE(forwarder->waitUntilRunning()) << forwarder->output();
        ASSERT_NE(forwarder->output().find(kStartedLine), std::string::npos) << forwarder->output();
        Client client("127.0.0.1", port);
        std::string echoed;
        ASSERT_TRUE(client.sendAll("again"));
        ASSERT_TRUE(client.readExactly(5, echoed));
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, CrashRestart, ::testing::Values(2, 8),
                         [](const auto& info) { return std::to_string(info.param) + "Loops"; });

TEST(StopRequest, ATerminateWhileRelaysStreamTowardTargetsThatStopReadingEndsTheProcessAtOnce) {
    // Targets that take a burst now and then, so the relay's sends keep
    // finding room and then none, and that stop reading for good the moment
    // the stop is asked: a relay that waits for room again after the stop
    // would wait for ever.
    constexpr int kStreams = 16;
    const auto limit = std::max<std::chrono::milliseconds>(1s, kQuietLimit / 2);
    std::atomic<bool> targetsRead{true};
    Server target("127.0.0.1", [&](Client& connection) {
        std::string burst(1024 * 1024, '\0');
        while (targetsRead && ::recv(connection.fd(), burst.data(), burst.size(), 0) > 0)
            std::this_thread::sleep_for(5ms);
        // Holds its connection, unread, until the forwarder has gone.
        pollfd gone{connection.fd(), POLLRDHUP, 0};
        ::poll(&gone, 1, 10'000);
    });
    TempDir dir;
    const std::uint16_t port = configureSlot(dir, target.port());
    for (int round = 1; round <= kRestarts; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + " of " + std::to_string(kRestarts));
        targetsRead = true;
        ForwarderProcess forwarder(dir.path());
        ASSERT_TRUE(forwarder.waitUntilRunning()) << forwarder.output();
        std::vector<std::unique_ptr<Client>> clients;
        std::vector<std::thread> senders;
        for (int i = 0; i < kStreams; ++i) {
            clients.push_back(std::make_unique<Client>("127.0.0.1", port));
            ASSERT_TRUE(clients.back()->connected());
            senders.emplace_back([&client = *clients.back()] {
                const std::string block(64 * 1024, 's');
                for (int sent = 0; sent < 1024 && client.sendAll(block); ++sent) {
                }
            });
        }
        std::this_thread::sleep_for(300ms);
        ::kill(forwarder.pid(), SIGTERM);
        targetsRead = false;
        const std::optional<int> status = forwarder.waitForExit(limit);
        EXPECT_TRUE(status.has_value()) << "still running " << limit.count() << " ms after SIGTERM";
        for (auto& client : clients) ::shutdown(client->fd(), SHUT_RDWR);
        for (auto& sender : senders) sender.join();
    }
}

TEST(StopRequest, AHangupTheForwarderWasStartedToIgnoreLeavesItRelaying) {
    Server target("127.0.0.1", echoHandler);
    TempDir dir;
    const std::uint16_t port = configureSlot(dir, target.port());
    ForwarderOptions underNohup;
    underNohup.launcher = {"/usr/bin/nohup"};
    ForwarderProcess forwarder(dir.path(), underNohup);
    ASSERT_TRUE(forwarder.waitUntilRunning()) << forwarder.output();
    ::kill(forwarder.pid(), SIGHUP);
    Client client("127.0.0.1", port);
    std::string echoed;
    ASSERT_TRUE(client.sendAll("still here"));
    EXPECT_TRUE(client.readExactly(10, echoed));
    EXPECT_TRUE(forwarder.alive());
}

}  // namespace
}  // namespace mirvane::testing
