// When the system refuses to watch another socket (max_user_watches used up,
// or no kernel memory for it), the epoll relay treats that as a passing
// shortage: the connection it hits is closed at once, its accept loop pauses,
// a paused loop that cannot watch its listener again keeps retrying, and once
// the shortage is over every loop accepts and relays again. Runs against the
// test build whose epoll_ctl(EPOLL_CTL_ADD) fails from SIGRTMIN to SIGUSR2
// (support/epoll_faults.cpp).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "support/test_support.hpp"

namespace mirvane::testing {
namespace {

// The forwarder's listening sockets, by descriptor number.
std::set<int> listenersOf(pid_t pid) {
    std::set<int> listeners;
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0) return listeners;
    for (int number : descriptorsOf(pid).numbers) {
        const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidFd, number, 0));
        if (copy < 0) continue;
        int listening = 0;
        socklen_t length = sizeof listening;
        if (::getsockopt(copy, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening)
            listeners.insert(number);
        ::close(copy);
    }
    ::close(pidFd);
    return listeners;
}

// What each of the forwarder's epoll instances (one per loop) watches, by
// descriptor number, as the kernel lists it in fdinfo.
std::map<int, std::set<int>> epollWatchesOf(pid_t pid) {
    std::map<int, std::set<int>> watches;
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", error)) {
        if (std::filesystem::read_symlink(entry.path(), error) != "anon_inode:[eventpoll]")
            continue;
        const int number = std::stoi(entry.path().filename().string());
        std::set<int>& watched = watches[number];
        std::ifstream info(proc / "fdinfo" / entry.path().filename());
        for (std::string line; std::getline(info, line);) {
            std::istringstream fields(line);
            std::string key;
            int fd = -1;
            if (fields >> key >> fd && key == "tfd:") watched.insert(fd);
        }
    }
    return watches;
}

// How many loops watch every listener.
int loopsListening(pid_t pid, const std::set<int>& listeners) {
    int listening = 0;
    for (const auto& [epoll, watched] : epollWatchesOf(pid)) {
        bool all = true;
        for (int listener : listeners) all = all && watched.contains(listener);
        listening += all ? 1 : 0;
    }
    return listening;
}

// Polls until exactly `count` loops watch the listeners.
::testing::AssertionResult waitForLoopsListening(pid_t pid, const std::set<int>& listeners,
                                                 int count) {
    const auto limit = std::chrono::steady_clock::now() + kQuietLimit;
    int listening = loopsListening(pid, listeners);
    while (listening != count && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(10ms);
        listening = loopsListening(pid, listeners);
    }
    if (listening == count) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << listening << " loops watch the listener, expected " << count;
}

// Sends data, ends its side and reads to the end: relayed whole, or closed
// without a byte; never left waiting.
::testing::AssertionResult relayedOrClosed(Client& client, bool& relayed) {
    const std::string data = randomBytes(20000);
    client.sendAll(data);
    client.shutdownWrite();
    std::string echoed;
    if (client.readUntilEnd(echoed) == Client::End::timeout)
        return ::testing::AssertionFailure() << "held: neither relayed nor closed";
    relayed = !echoed.empty();
    if (!relayed) return ::testing::AssertionSuccess();
    return sameBytes(data, echoed);
}

TEST(EpollWatchShortage, ClosesTheConnectionsItHitsAndEveryLoopAcceptsAndRelaysOnceItIsOver) {
    Server target("127.0.0.1", echoHandler);
    ASSERT_TRUE(target.listening());
    const std::uint16_t port = freePort();
    TempDir dir;
    dir.write("transfer_config.txt",
              configText({{"forwarder0_listen_port", std::to_string(port)},
                          {"forwarder0_target_port", std::to_string(target.port())}}));
    ForwarderProcess forwarder(dir.path());
    ASSERT_TRUE(forwarder.waitUntilRunning()) << forwarder.output();
    const std::set<int> listeners = listenersOf(forwarder.pid());
    ASSERT_FALSE(listeners.empty());
    const int loops = static_cast<int>(epollWatchesOf(forwarder.pid()).size());
    ASSERT_GE(loops, 1);
    ASSERT_TRUE(waitForLoopsListening(forwarder.pid(), listeners, loops));
    const int baseline = forwarder.openNonPipeDescriptors();

    ::kill(forwarder.pid(), SIGRTMIN);
    std::this_thread::sleep_for(50ms);
    // The first client of the shortage is accepted and closed at once, not held.
    Client first("127.0.0.1", port);
    ASSERT_TRUE(first.connected());
    std::string received;
    const bool ended = first.readUntilEnd(received) != Client::End::timeout;
    EXPECT_TRUE(ended) << "a connection that cannot be watched is held";
    EXPECT_EQ(received, "");
    // More arrive, one at a time so that each loop is woken for one: every
    // loop closes the one it takes and pauses, and cannot watch its listener
    // again while the shortage lasts.
    std::vector<std::unique_ptr<Client>> during;
    for (int i = 0; i < 3 * loops; ++i) {
        during.push_back(std::make_unique<Client>("127.0.0.1", port));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(forwarder.waitForDescriptors(baseline)) << "the shortage's connections are held";
    EXPECT_TRUE(waitForLoopsListening(forwarder.pid(), listeners, 0));
    // Several pauses pass with every retry refused.
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(loopsListening(forwarder.pid(), listeners), 0);

    ::kill(forwarder.pid(), SIGUSR2);
    EXPECT_TRUE(waitForLoopsListening(forwarder.pid(), listeners, loops))
        << "a loop stopped accepting";
    // Those that waited in the listener's queue are relayed now; none is held.
    int relayedAfterWaiting = 0;
    for (std::size_t i = 0; i < during.size(); ++i) {
        bool relayed = false;
        EXPECT_TRUE(relayedOrClosed(*during[i], relayed)) << "client " << i << " of the shortage";
        relayedAfterWaiting += relayed ? 1 : 0;
    }
    EXPECT_GE(relayedAfterWaiting, 1);
    // New clients, all connected at once so that the loops share them: all relayed.
    std::vector<std::unique_ptr<Client>> after;
    for (int i = 0; i < 4 * loops; ++i)
        after.push_back(std::make_unique<Client>(i % 2 ? "::1" : "127.0.0.1", port));
    for (std::size_t i = 0; i < after.size(); ++i) {
        bool relayed = false;
        EXPECT_TRUE(relayedOrClosed(*after[i], relayed)) << "client " << i << " after";
        EXPECT_TRUE(relayed) << "client " << i << " after";
    }
    EXPECT_TRUE(forwarder.waitForDescriptors(baseline));
    EXPECT_EQ(loopsListening(forwarder.pid(), listeners), loops);
    EXPECT_EQ(forwarder.drainOutput(50ms), "");
    EXPECT_TRUE(forwarder.alive());
}

}  // namespace
}  // namespace mirvane::testing
