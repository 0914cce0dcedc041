// What an operator turns on: reading the configuration again on SIGUSR1,
// per-slot allow lists, and the connection log, through the real binary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#include "support/test_support.hpp"

namespace mirvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Entries = std::vector<std::pair<std::string, std::string>>;

// The entries of slot n enabled, listening on listenPort and relaying to
// 127.0.0.1:targetPort.
Entries slotEntries(int n, std::uint16_t listenPort, std::uint16_t targetPort) {
    const std::string prefix = "forwarder" + std::to_string(n) + "_";
    return {{prefix + "listen_port", std::to_string(listenPort)},
            {prefix + "target_ip", "127.0.0.1"},
            {prefix + "target_port", std::to_string(targetPort)},
            {prefix + "enabled", "true"}};
}

Entries operator+(Entries a, const Entries& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Whether a server could listen on the port now, as the forwarder would
// after a restart: dual-stack and reusing the address.
bool canListen(std::uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

// Polls until the port can be listened on again; a closed listener frees it
// a moment after the reload that retired it.
bool becomesFree(std::uint16_t port) {
    const auto deadline = Clock::now() + 1s;
    while (!canListen(port)) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool ipv6LoopbackAvailable() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool ok =
        fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// The client's own port, as the log names it.
std::uint16_t localPortOf(const Client& client) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Sends data and expects it echoed, the connection staying open.
::testing::AssertionResult roundTrip(Client& client, const std::string& data) {
    if (!client.sendAll(data)) return ::testing::AssertionFailure() << "the send failed";
    std::string echoed;
    if (auto read = client.readExactly(data.size(), echoed); !read) return read;
    return sameBytes(data, echoed);
}

// Half-closes and expects the end of the echo.
::testing::AssertionResult endEcho(Client& client) {
    client.shutdownWrite();
    std::string rest;
    auto ended = client.readToEnd(rest);
    if (!ended) return ended;
    if (!rest.empty()) return ::testing::AssertionFailure() << rest.size() << " stray bytes";
    return ::testing::AssertionSuccess();
}

// A client's connection ended by a reset, nothing relayed to it.
::testing::AssertionResult refused(Client& client) {
    if (!client.connected()) return ::testing::AssertionFailure() << "not even connected";
    std::string got;
    const Client::End end = client.readUntilEnd(got);
    if (end == Client::End::error && errno == ECONNRESET && got.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "no reset: " << (end == Client::End::timeout ? "timed out" : "ended") << " after "
           << got.size() << " bytes";
}

// The line of a slot (numbered from 1, as printed) that started listening on
// listen, relaying to target on loopback.
std::string startedLine(int slot, std::uint16_t listen, std::uint16_t target) {
    return "[T] 转发器 " + std::to_string(slot) + ": 服务启动成功！监听 " + std::to_string(listen) +
           " -> 转发至 127.0.0.1:" + std::to_string(target) + "\n";
}

// The last line of a reload after which `serving` slots serve.
std::string reloadDoneLine(int serving) {
    return "[T] 重新加载完成。正在运行 " + std::to_string(serving) + " 个转发服务。\n";
}

// Whether the console text holds the line; shows the text when not.
::testing::AssertionResult shows(const std::string& console, const std::string& line) {
    if (console.find(line) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no line " << line << "in:\n" << console;
}

// The forwarder in a temp dir, its configuration file rewritten at will.
class Operator : public ::testing::Test {
  public:
    // Slot 0 is off unless the entries turn it on: on by default, it would
    // take port 10004 from the tests of the built-in settings.
    void writeConfig(const Entries& entries) {
        dir.write("transfer_config.txt",
                  configText(Entries{{"forwarder0_enabled", "false"}} + entries));
    }

    void start(const Entries& entries) {
        writeConfig(entries);
        forwarder = std::make_unique<ForwarderProcess>(dir.path());
        ASSERT_TRUE(forwarder->waitUntilRunning()) << forwarder->output();
    }

    // Waits until what the forwarder printed since `from` holds text; what
    // it printed since then, timestamps masked.
    ::testing::AssertionResult awaitOutput(std::size_t from, const std::string& text,
                                           std::string& since) {
        const auto deadline = Clock::now() + 2 * kQuietLimit;
        for (;;) {
            since = maskTimestamps(forwarder->output().substr(from));
            if (since.find(text) != std::string::npos) return ::testing::AssertionSuccess();
            if (Clock::now() > deadline || !forwarder->alive())
                return ::testing::AssertionFailure()
                       << "awaited '" << text << "'; the forwarder "
                       << (forwarder->alive() ? "is running" : "has ended")
                       << " and printed: " << since;
            forwarder->drainOutput(5ms);
        }
    }

    // Asks for a reload and waits until it is over; its console lines.
    ::testing::AssertionResult reload(std::string& console) {
        const std::size_t from = forwarder->output().size();
        ::kill(forwarder->pid(), SIGUSR1);
        const auto deadline = Clock::now() + 2 * kQuietLimit;
        for (;;) {
            console = maskTimestamps(forwarder->output().substr(from));
            for (const char* last :
                 {"重新加载完成。正在运行 ", "重新加载未生效，所有转发服务保持不变。"}) {
                const std::size_t at = console.find(last);
                if (at != std::string::npos && console.find('\n', at) != std::string::npos)
                    return ::testing::AssertionSuccess();
            }
            if (Clock::now() > deadline || !forwarder->alive())
                return ::testing::AssertionFailure()
                       << "no end of the reload; the forwarder "
                       << (forwarder->alive() ? "is running" : "has ended")
                       << " and printed: " << console;
            forwarder->drainOutput(5ms);
        }
    }

    TempDir dir;
    std::unique_ptr<ForwarderProcess> forwarder;
};

// --- Reload.

TEST_F(Operator, AStreamAcrossTwentyReloadsArrivesByteExactAndItsConnectionStaysOpen) {
    Server target("127.0.0.1", echoHandler);
    Server other("127.0.0.1", echoHandler);
    const std::uint16_t port = freePort();
    const std::uint16_t otherPort = freePort();
    const Entries base = slotEntries(0, port, target.port());
    // Slot 1 changes its target back and forth; every other reload reads the
    // same file again.
    const Entries variants[] = {base + slotEntries(1, otherPort, target.port()),
                                base + slotEntries(1, otherPort, other.port())};
    ASSERT_NO_FATAL_FAILURE(start(variants[0]));
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.connected());

    // Chunk k goes once k * kReloads / kChunks reloads have been asked for,
    // so the exchange runs while the reloads do.
    constexpr int kReloads = 20;
    constexpr int kChunks = 128;
    constexpr std::size_t kChunk = 16 * 1024;
    const std::string data = randomBytes(kChunks * kChunk);
    std::atomic<int> reloadsAsked{0};
    std::atomic<bool> stopExchange{false};
    std::string failure;
    std::thread exchanger([&] {
        for (int k = 0; k < kChunks && failure.empty(); ++k) {
            while (reloadsAsked.load() < k * kReloads / kChunks && !stopExchange.load())
                std::this_thread::sleep_for(1ms);
            auto done = roundTrip(client, data.substr(k * kChunk, kChunk));
            if (!done) failure = "chunk " + std::to_string(k) + ": " + done.message();
        }
    });
    for (int i = 0; i < kReloads; ++i) {
        const bool same = i % 2 == 1;
        if (!same) writeConfig(variants[(i / 2 + 1) % 2]);
        reloadsAsked.store(i + 1);
        std::string console;
        const ::testing::AssertionResult reloaded = reload(console);
        if (!reloaded) {
            ADD_FAILURE() << "reload " << i << ": " << reloaded.message();
            break;
        }
        EXPECT_TRUE(shows(console, reloadDoneLine(2)));
        // The slot that relays never changes, so it says nothing.
        EXPECT_EQ(console.find("转发器 1"), std::string::npos) << console;
        if (same) {
            EXPECT_EQ(console,
                      "[T] 收到重新加载请求，正在重新读取 transfer_config.txt ...\n"
                      "[T] 配置已从 transfer_config.txt 加载。\n"
                      "[T] 重新加载完成。正在运行 2 个转发服务。\n")
                << "reload " << i;
        } else {
            const std::uint16_t now = (i / 2 + 1) % 2 == 0 ? target.port() : other.port();
            EXPECT_TRUE(shows(console, startedLine(2, otherPort, now)));
        }
    }
    stopExchange.store(true);
    exchanger.join();
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(endEcho(client));
    EXPECT_EQ(target.accepted(), 1);
}

// One change a reload applies, on a forwarder whose slot 0 relays to an echo
// server and already carries a live relay; the case checks what changed,
// the fixture that the live relay still talks to its target.
class ReloadChange : public Operator {
  public:
    void SetUp() override {
        port = freePort();
        ASSERT_NO_FATAL_FAILURE(start(slotEntries(0, port, target.port())));
        live = std::make_unique<Client>("127.0.0.1", port);
        ASSERT_TRUE(roundTrip(*live, randomBytes(1000)));
    }

    void TearDown() override {
        if (!live) return;
        EXPECT_TRUE(roundTrip(*live, randomBytes(70000))) << "the relay open across the reload";
        EXPECT_TRUE(endEcho(*live));
        EXPECT_TRUE(forwarder->alive());
    }

    // Rewrites slot 0 with the entries given (over its present ones) and reloads.
    ::testing::AssertionResult reloadWith(const Entries& slot0Changes, std::string& console) {
        writeConfig(slotEntries(0, port, target.port()) + slot0Changes);
        return reload(console);
    }

    // Starts slot 1 on `second` beside slot 0, relaying to the same target.
    ::testing::AssertionResult serveSlotOneOn(std::uint16_t second) {
        writeConfig(slotEntries(0, port, target.port()) + slotEntries(1, second, target.port()));
        std::string console;
        return reload(console);
    }

    // A new client through port is relayed to the echo server.
    static ::testing::AssertionResult newClientRelayed(std::uint16_t through) {
        Client client("127.0.0.1", through);
        if (!client.connected()) return ::testing::AssertionFailure() << "refused";
        if (auto done = roundTrip(client, randomBytes(5000)); !done) return done;
        return endEcho(client);
    }

    Server target{"127.0.0.1", echoHandler};
    std::uint16_t port = 0;
    std::unique_ptr<Client> live;
};

struct ReloadCase {
    std::string name;
    std::function<void(ReloadChange&)> check;
};

void PrintTo(const ReloadCase& c, std::ostream* out) {
    *out << c.name;
}

class ReloadCases : public ReloadChange, public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(ReloadCases, AppliesTheChangeAndKeepsTheLiveRelay) {
    GetParam().check(*this);
}

// What a reload that changes nothing says.
const std::string kNothingApplied = "[T] 重新加载未生效，所有转发服务保持不变。\n";

const ReloadCase kReloadCases[] = {
    {"ChangedTargetTakesNewConnectionsOnly",
     [](ReloadChange& t) {
         Server next("127.0.0.1", echoHandler);
         std::string console;
         ASSERT_TRUE(
             t.reloadWith({{"forwarder0_target_port", std::to_string(next.port())}}, console));
         EXPECT_NE(console.find("[T] --- 尝试启动 转发器 1 (已启用自动启动) ---\n"
                                "[T] 转发器 1: 服务启动成功！监听 " +
                                std::to_string(t.port) +
                                " -> 转发至 127.0.0.1:" + std::to_string(next.port()) + "\n"),
                   std::string::npos)
             << console;
         EXPECT_TRUE(shows(console, reloadDoneLine(1)));
         EXPECT_TRUE(t.newClientRelayed(t.port));
         EXPECT_EQ(next.accepted(), 1);
         EXPECT_EQ(t.target.accepted(), 1) << "only the live relay";
     }},
    {"DisabledSlotFreesItsPort",
     [](ReloadChange& t) {
         std::string console;
         ASSERT_TRUE(t.reloadWith({{"forwarder0_enabled", "false"}}, console));
         EXPECT_NE(console.find("[T] 转发器 1: 已停止监听 " + std::to_string(t.port) +
                                "，已建立的连接将继续转发直至结束。\n"),
                   std::string::npos)
             << console;
         EXPECT_TRUE(shows(console, reloadDoneLine(0)));
         EXPECT_TRUE(becomesFree(t.port));
     }},
    {"MovedPortListensOnTheNewAndFreesTheOld",
     [](ReloadChange& t) {
         const std::uint16_t moved = freePort();
         std::string console;
         ASSERT_TRUE(t.reloadWith({{"forwarder0_listen_port", std::to_string(moved)}}, console));
         EXPECT_NE(console.find("[T] 转发器 1: 已停止监听 " + std::to_string(t.port) +
                                "，已建立的连接将继续转发直至结束。\n"),
                   std::string::npos)
             << console;
         EXPECT_TRUE(shows(console, startedLine(1, moved, t.target.port())));
         EXPECT_TRUE(t.newClientRelayed(moved));
         EXPECT_TRUE(becomesFree(t.port));
     }},
    {"NewlyEnabledSlotStartsWithTheStartLines",
     [](ReloadChange& t) {
         const std::uint16_t second = freePort();
         t.writeConfig(slotEntries(0, t.port, t.target.port()) +
                       slotEntries(1, second, t.target.port()));
         std::string console;
         ASSERT_TRUE(t.reload(console));
         EXPECT_EQ(console,
                   "[T] 收到重新加载请求，正在重新读取 transfer_config.txt ...\n"
                   "[T] 配置已从 transfer_config.txt 加载。\n"
                   "[T] --- 尝试启动 转发器 2 (已启用自动启动) ---\n"
                   "[T] 转发器 2: 服务启动成功！监听 " +
                       std::to_string(second) +
                       " -> 转发至 127.0.0.1:" + std::to_string(t.target.port()) +
                       "\n"
                       "[T] 重新加载完成。正在运行 2 个转发服务。\n");
         EXPECT_TRUE(t.newClientRelayed(second));
     }},
    {"FileReplacedByADirectoryChangesNothing",
     [](ReloadChange& t) {
         const std::filesystem::path path = t.dir.path() / "transfer_config.txt";
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
         std::string console;
         ASSERT_TRUE(t.reload(console));
         EXPECT_EQ(console,
                   "[T] 收到重新加载请求，正在重新读取 transfer_config.txt ...\n"
                   "[T] 读取配置时出错: Is a directory\n" +
                       kNothingApplied);
         EXPECT_TRUE(std::filesystem::is_directory(path));
         EXPECT_TRUE(t.newClientRelayed(t.port));
     }},
    {"MissingFileChangesNothingAndIsNotWritten",
     [](ReloadChange& t) {
         const std::filesystem::path path = t.dir.path() / "transfer_config.txt";
         std::filesystem::remove(path);
         std::string console;
         ASSERT_TRUE(t.reload(console));
         EXPECT_TRUE(
             console.starts_with("[T] 收到重新加载请求，正在重新读取 transfer_config.txt ...\n"
                                 "[T] 读取配置时出错: No such file or directory\n"))
             << console;
         EXPECT_TRUE(console.ends_with(kNothingApplied)) << console;
         EXPECT_FALSE(std::filesystem::exists(path));
         EXPECT_TRUE(t.newClientRelayed(t.port));
     }},
    {"FileWithAnOverlongLineAppliesNoneOfItsEntries",
     [](ReloadChange& t) {
         // The entry before the bad line would move the target away.
         t.dir.write("transfer_config.txt", configText(slotEntries(0, t.port, freePort())) +
                                                std::string(70000, 'x') + "\n");
         std::string console;
         ASSERT_TRUE(t.reload(console));
         EXPECT_NE(console.find("[T] 读取配置时出错: "), std::string::npos) << console;
         EXPECT_TRUE(console.ends_with(kNothingApplied)) << console;
         EXPECT_TRUE(t.newClientRelayed(t.port));
     }},
    {"InvalidTargetKeepsTheOldSettings",
     [](ReloadChange& t) {
         std::string console;
         ASSERT_TRUE(t.reloadWith({{"forwarder0_target_ip", "999.1.1.1"}}, console));
         EXPECT_NE(console.find("[T] 转发器 1: 无效的目标IP地址: 999.1.1.1\n"
                                "[T] 转发器 1: 新设置未生效，继续按原设置转发。\n"),
                   std::string::npos)
             << console;
         EXPECT_TRUE(shows(console, reloadDoneLine(1)));
         EXPECT_TRUE(t.newClientRelayed(t.port));
     }},
    {"InvalidAllowEntryKeepsTheOldSettings",
     [](ReloadChange& t) {
         std::string console;
         ASSERT_TRUE(t.reloadWith({{"forwarder0_allow", "10.0.0.0/8, 10.0.0.0/33"}}, console));
         EXPECT_NE(console.find("[T] 转发器 1: 无效的允许列表条目: 10.0.0.0/33\n"
                                "[T] 转发器 1: 新设置未生效，继续按原设置转发。\n"),
                   std::string::npos)
             << console;
         EXPECT_TRUE(t.newClientRelayed(t.port));
     }},
    {"MoveToATakenPortKeepsTheOldListener",
     [](ReloadChange& t) {
         Server taken("::", echoHandler);
         ASSERT_TRUE(taken.listening());
         std::string console;
         ASSERT_TRUE(
             t.reloadWith({{"forwarder0_listen_port", std::to_string(taken.port())}}, console));
         EXPECT_NE(console.find("[T] 转发器 1: 无法启动监听服务，端口可能已被占用: " +
                                std::to_string(taken.port()) + " - "),
                   std::string::npos)
             << console;
         EXPECT_NE(console.find("[T] 转发器 1: 新设置未生效，继续按原设置转发。\n"),
                   std::string::npos)
             << console;
         EXPECT_TRUE(t.newClientRelayed(t.port));
     }},
    {"DisabledSlotHandsItsPortToAnEarlierSlotInTheSameReload",
     [](ReloadChange& t) {
         const std::uint16_t second = freePort();
         ASSERT_TRUE(t.serveSlotOneOn(second));
         std::string console;
         // Slot 0 comes first, yet moves onto the port slot 1 lets go of.
         t.writeConfig(slotEntries(0, second, t.target.port()) +
                       slotEntries(1, second, t.target.port()) +
                       Entries{{"forwarder1_enabled", "false"}});
         ASSERT_TRUE(t.reload(console));
         EXPECT_TRUE(shows(console, startedLine(1, second, t.target.port())));
         EXPECT_TRUE(shows(console, reloadDoneLine(1)));
         EXPECT_TRUE(t.newClientRelayed(second));
     }},
    {"SlotMovingOffAPortHandsItToAnEarlierSlotNewlyEnabled",
     [](ReloadChange& t) {
         const std::uint16_t second = freePort();
         const std::uint16_t third = freePort();
         const Entries off{{"forwarder0_enabled", "false"}};
         std::string console;
         t.writeConfig(slotEntries(0, t.port, t.target.port()) + off +
                       slotEntries(1, second, t.target.port()));
         ASSERT_TRUE(t.reload(console));
         // Slot 0 comes first, yet starts on the port slot 1 moves off.
         t.writeConfig(slotEntries(0, second, t.target.port()) +
                       slotEntries(1, third, t.target.port()));
         ASSERT_TRUE(t.reload(console));
         EXPECT_TRUE(shows(console, reloadDoneLine(2)));
         EXPECT_TRUE(t.newClientRelayed(second));
         EXPECT_TRUE(t.newClientRelayed(third));
     }},
    {"SlotsMovingInAChainEachTakeThePortTheNextLetsGo",
     [](ReloadChange& t) {
         const std::uint16_t second = freePort();
         const std::uint16_t third = freePort();
         ASSERT_TRUE(t.serveSlotOneOn(second));
         std::string console;
         // A relay slot 1 accepted on the port it moves off.
         Client onSecond("127.0.0.1", second);
         ASSERT_TRUE(roundTrip(onSecond, randomBytes(1000)));
         // Slot 0 comes first, yet moves onto the port slot 1 moves off.
         t.writeConfig(slotEntries(0, second, t.target.port()) +
                       slotEntries(1, third, t.target.port()));
         ASSERT_TRUE(t.reload(console));
         EXPECT_TRUE(roundTrip(onSecond, randomBytes(70000))) << "slot 1's relay across the move";
         EXPECT_TRUE(endEcho(onSecond));
         EXPECT_EQ(console.find("新设置未生效"), std::string::npos) << console;
         EXPECT_TRUE(shows(console, startedLine(1, second, t.target.port())));
         EXPECT_TRUE(shows(console, reloadDoneLine(2)));
         EXPECT_TRUE(t.newClientRelayed(second));
         EXPECT_TRUE(t.newClientRelayed(third));
         EXPECT_FALSE(Client("127.0.0.1", t.port).connected()) << "the port slot 0 left";
     }},
    {"SlotsSwappingPortsEachKeepTheirOwn",
     [](ReloadChange& t) {
         const std::uint16_t second = freePort();
         ASSERT_TRUE(t.serveSlotOneOn(second));
         std::string console;
         t.writeConfig(slotEntries(0, second, t.target.port()) +
                       slotEntries(1, t.port, t.target.port()));
         ASSERT_TRUE(t.reload(console));
         for (const char* slot : {"1", "2"})
             EXPECT_NE(console.find(std::string("[T] 转发器 ") + slot +
                                    ": 新设置未生效，继续按原设置转发。\n"),
                       std::string::npos)
                 << console;
         EXPECT_TRUE(shows(console, reloadDoneLine(2)));
         EXPECT_TRUE(t.newClientRelayed(t.port));
         EXPECT_TRUE(t.newClientRelayed(second));
     }},
    {"LogAddedWhileNewSettingsFailIsUsedByTheKeptOnes",
     [](ReloadChange& t) {
         std::string console;
         ASSERT_TRUE(t.reloadWith(
             {{"forwarder0_target_ip", "999.1.1.1"}, {"connection_log", "connections.log"}},
             console));
         EXPECT_NE(console.find("[T] 转发器 1: 新设置未生效，继续按原设置转发。\n"),
                   std::string::npos)
             << console;
         EXPECT_TRUE(t.newClientRelayed(t.port));
         const std::filesystem::path log = t.dir.path() / "connections.log";
         const auto deadline = Clock::now() + kQuietLimit;
         while (readFile(log).find("end=clean\n") == std::string::npos && Clock::now() < deadline)
             std::this_thread::sleep_for(5ms);
         EXPECT_NE(readFile(log).find(" slot=0 "), std::string::npos) << readFile(log);
     }},
    {"NarrowedAllowListRefusesNewClientsOnly",
     [](ReloadChange& t) {
         std::string console;
         ASSERT_TRUE(t.reloadWith({{"forwarder0_allow", "10.0.0.0/8"}}, console));
         EXPECT_TRUE(shows(console, reloadDoneLine(1)));
         Client client("127.0.0.1", t.port);
         EXPECT_TRUE(refused(client));
     }},
};

INSTANTIATE_TEST_SUITE_P(EachChange, ReloadCases, ::testing::ValuesIn(kReloadCases),
                         [](const ::testing::TestParamInfo<ReloadCase>& info) {
                             return info.param.name;
                         });

// A target that names itself: it sends its one-byte tag to each connection,
// then closes it.
class TaggedTarget {
  public:
    explicit TaggedTarget(char tag) : tag_(tag) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 1024) != 0)
            return;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
                if (client < 0) return;
                [[maybe_unused]] const ssize_t sent = ::send(client, &tag_, 1, MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    ~TaggedTarget() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    TaggedTarget(const TaggedTarget&) = delete;
    TaggedTarget& operator=(const TaggedTarget&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    char tag_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Connects from the loopback address `from` to 127.0.0.1:port and reads
// what arrives until the end: the target's tag when the client was relayed,
// nothing when it was refused or its port was not listening.
std::string taggedBy(const char* from, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "?";
    }
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    Client client(fd);
    std::string got;
    client.readUntilEnd(got);
    return got;
}

TEST_F(Operator, EachListenerServesByItsOwnRulesUntilASlotMovingAwayRetiresIt) {
    // Port A relays to target 1 and admits 127.0.0.1 only; port B relays to
    // target 2 and admits 127.0.0.2 only. Every reload moves slot 0 from one
    // to the other, taking the other target and allow list with it.
    TaggedTarget one('1');
    TaggedTarget two('2');
    const std::uint16_t ports[] = {freePort(), freePort()};
    const Entries settings[] = {
        slotEntries(0, ports[0], one.port()) + Entries{{"forwarder0_allow", "127.0.0.1"}},
        slotEntries(0, ports[1], two.port()) + Entries{{"forwarder0_allow", "127.0.0.2"}}};
    const char* admitted[] = {"127.0.0.1", "127.0.0.2"};
    const std::string tags[] = {"1", "2"};
    ASSERT_NO_FATAL_FAILURE(start(settings[0]));

    // Clients from both addresses on both ports the whole time, the old
    // port's among them at every reload.
    std::atomic<bool> reloading{true};
    std::mutex mutex;
    int relayed[2] = {0, 0};
    std::vector<std::string> wrong;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; reloading.load(); ++i) {
                const int port = (c + i) % 2;
                const char* from = admitted[(c / 2 + i) % 2];
                const std::string got = taggedBy(from, ports[port]);
                if (got.empty()) continue;
                std::lock_guard<std::mutex> lock(mutex);
                if (got == tags[port] && std::string_view(from) == admitted[port]) {
                    ++relayed[port];
                } else {
                    wrong.push_back(std::string(from) + " through port " +
                                    std::to_string(ports[port]) + " got '" + got + "'");
                }
            }
        });
    constexpr int kReloads = 400;
    for (int i = 1; i <= kReloads; ++i) {
        writeConfig(settings[i % 2]);
        // Written a moment ago as far as the reload can tell, so that it
        // reads the file at once rather than after its settling pause.
        const std::filesystem::path file = dir.path() / "transfer_config.txt";
        std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - 1s);
        std::string console;
        const ::testing::AssertionResult done = reload(console);
        if (!done ||
            !shows(console, startedLine(1, ports[i % 2], i % 2 ? two.port() : one.port()))) {
            ADD_FAILURE() << "reload " << i << ": " << console;
            break;
        }
    }
    reloading.store(false);
    for (std::thread& client : clients) client.join();
    std::cout << relayed[0] << " relayed through port A, " << relayed[1] << " through port B, "
              << wrong.size() << " by another listener's rules\n";
    EXPECT_TRUE(wrong.empty()) << wrong.size()
                               << " clients served by the wrong rules, first: " << wrong.front();
    EXPECT_GT(relayed[0], 0);
    EXPECT_GT(relayed[1], 0);
}

// --- A reload while the file is being written.

// The console's first line of every reload.
const std::string kReloadAsked = "[T] 收到重新加载请求，正在重新读取 transfer_config.txt ...\n";

// Rewrites a file in place, as an editor that truncates and writes does, in
// steps the test paces: between two of them a reader sees a cut file.
class InPlaceWriter {
  public:
    explicit InPlaceWriter(const std::filesystem::path& path)
        : out_(path, std::ios::binary | std::ios::trunc) {}
    void write(std::string_view text) {
        out_.write(text.data(), static_cast<std::streamsize>(text.size()));
        out_.flush();
    }

  private:
    std::ofstream out_;
};

// Slot 0 listens on a port whose leading digits name another free port, and
// slot 1 beside it: a file cut inside slot 0's port would move slot 0 onto
// that other port (slot 1, unnamed, would stop), one cut inside slot 1's
// entries would stop slot 1.
class ReloadedFile : public Operator {
  public:
    void SetUp() override {
        for (int attempt = 0; attempt < 100 && cutPort == 0; ++attempt) {
            port = freePort();
            if (canListen(static_cast<std::uint16_t>(port / 10)))
                cutPort = static_cast<std::uint16_t>(port / 10);
        }
        ASSERT_NE(cutPort, 0) << "no port whose leading digits name a free port";
        second = freePort();
        full =
            configText(slotEntries(0, port, target.port()) + slotEntries(1, second, target.port()));
        dir.write("transfer_config.txt", full);
        forwarder = std::make_unique<ForwarderProcess>(dir.path());
        ASSERT_TRUE(forwarder->waitUntilRunning()) << forwarder->output();
    }

    std::filesystem::path file() const { return dir.path() / "transfer_config.txt"; }

    // The full file up to and including the first occurrence of `through`,
    // less its last `less` bytes.
    std::string cutAfter(const std::string& through, std::size_t less) const {
        return full.substr(0, full.find(through) + through.size() - less);
    }

    // Both slots serve as the full file says, and nothing listens on the port a cut file names.
    ::testing::AssertionResult servesAsTheFullFileSays() const {
        for (std::uint16_t through : {port, second}) {
            Client client("127.0.0.1", through);
            if (!client.connected())
                return ::testing::AssertionFailure() << "port " << through << " refused";
            if (auto done = roundTrip(client, randomBytes(3000)); !done)
                return done << " (port " << through << ")";
            if (auto done = endEcho(client); !done) return done;
        }
        if (!canListen(cutPort))
            return ::testing::AssertionFailure() << "the cut port " << cutPort << " is taken";
        return ::testing::AssertionSuccess();
    }

    Server target{"127.0.0.1", echoHandler};
    std::uint16_t port = 0;
    std::uint16_t cutPort = 0;
    std::uint16_t second = 0;
    std::string full;
};

// A file left cut, or still being written when a reload comes.
struct CutFileCase {
    std::string name;
    std::function<std::string(const ReloadedFile&)> cut;
    enum class Then { staysCut, keepsBeingWritten, isCompletedAMomentLater } then;
    // The console lines of the reload after the first one.
    std::string console;
};

void PrintTo(const CutFileCase& c, std::ostream* out) {
    *out << c.name;
}

class CutFile : public ReloadedFile, public ::testing::WithParamInterface<CutFileCase> {};

TEST_P(CutFile, AReloadAppliesOnlyTheWholeFileAndSaysWhyNothingChanged) {
    const CutFileCase& c = GetParam();
    std::optional<InPlaceWriter> writer(file());
    writer->write(c.cut(*this));
    std::atomic<bool> reloaded{false};
    std::thread writing([&] {
        using Then = CutFileCase::Then;
        if (c.then == Then::keepsBeingWritten) {
            // The cut text written again and again, as a slow writer's
            // file keeps changing, until the reload has given up.
            while (!reloaded.load()) {
                InPlaceWriter(file()).write(c.cut(*this));
                std::this_thread::sleep_for(10ms);
            }
        } else if (c.then == Then::isCompletedAMomentLater) {
            std::this_thread::sleep_for(20ms);
            writer->write(full.substr(c.cut(*this).size()));
        }
    });
    std::string console;
    const ::testing::AssertionResult done = reload(console);
    reloaded.store(true);
    writing.join();
    writer.reset();
    ASSERT_TRUE(done);
    EXPECT_EQ(console, kReloadAsked + c.console);
    // The writer ends its work: the file is whole again, and a reload of it changes nothing.
    dir.write("transfer_config.txt", full);
    EXPECT_TRUE(reload(console));
    EXPECT_EQ(console.find("转发器"), std::string::npos) << console;
    EXPECT_TRUE(servesAsTheFullFileSays());
}

const CutFileCase kCutFiles[] = {
    {"Empty", [](const ReloadedFile&) { return std::string(); }, CutFileCase::Then::staysCut,
     "[T] transfer_config.txt 为空，不予采用。\n" + kNothingApplied},
    {"MidKeyStillBeingWritten",
     [](const ReloadedFile& t) { return t.cutAfter("forwarder1_listen_port", 5); },
     CutFileCase::Then::keepsBeingWritten,
     "[T] transfer_config.txt 在 3 秒内一直在变化（可能正在写入），未能读到完整的文件。\n" +
         kNothingApplied},
    {"MidValueStillBeingWritten",
     [](const ReloadedFile& t) {
         return t.cutAfter("forwarder0_listen_port=" + std::to_string(t.port), 1);
     },
     CutFileCase::Then::keepsBeingWritten,
     "[T] transfer_config.txt 在 3 秒内一直在变化（可能正在写入），未能读到完整的文件。\n" +
         kNothingApplied},
    {"MidValueCompletedAMomentLater",
     [](const ReloadedFile& t) {
         return t.cutAfter("forwarder0_listen_port=" + std::to_string(t.port), 1);
     },
     CutFileCase::Then::isCompletedAMomentLater,
     "[T] 配置已从 transfer_config.txt 加载。\n" + reloadDoneLine(2)},
};

INSTANTIATE_TEST_SUITE_P(Each, CutFile, ::testing::ValuesIn(kCutFiles),
                         [](const ::testing::TestParamInfo<CutFileCase>& info) {
                             return info.param.name;
                         });

TEST_F(ReloadedFile, ABurstOfReloadsWhileTheFileIsRewrittenNeverAppliesACutFile) {
    // Each rewrite leaves the file cut inside slot 0's port for a moment.
    const std::string cut = cutAfter("forwarder0_listen_port=" + std::to_string(port), 1);
    const std::size_t from = forwarder->output().size();
    std::atomic<bool> signalling{true};
    int rewrites = 0;
    Clock::duration longest{};
    std::thread writing([&] {
        while (signalling.load()) {
            const auto began = Clock::now();
            InPlaceWriter writer(file());
            writer.write(cut);
            std::this_thread::sleep_for(1ms);
            writer.write(full.substr(cut.size()));
            longest = std::max(longest, Clock::now() - began);
            // Bursts of rewrites, with a pause now and then in which a
            // reload finds the file settled.
            std::this_thread::sleep_for(++rewrites % 4 == 0 ? 150ms : 1ms);
        }
    });
    constexpr int kSignals = 300;
    for (int i = 0; i < kSignals && forwarder->alive(); ++i) {
        ::kill(forwarder->pid(), SIGUSR1);
        std::this_thread::sleep_for(3ms);
        forwarder->drainOutput(0ms);
    }
    signalling.store(false);
    writing.join();
    // The whole file, settled: one more reload, after which every reload asked for is over.
    std::string last;
    ASSERT_TRUE(reload(last));
    forwarder->drainOutput(300ms);
    const std::string console = maskTimestamps(forwarder->output().substr(from));
    const std::size_t asked = countOf(console, kReloadAsked);
    const std::size_t ended =
        countOf(console, "[T] 重新加载完成。正在运行 ") + countOf(console, kNothingApplied);
    std::cout << rewrites << " rewrites, " << kSignals << " signals: " << asked << " reloads, "
              << countOf(console, reloadDoneLine(2)) << " applied, "
              << countOf(console, "监听 " + std::to_string(cutPort) + " ")
              << " onto the cut port; the longest rewrite took "
              << std::chrono::duration_cast<std::chrono::microseconds>(longest).count() << " us\n";
    EXPECT_EQ(asked, ended) << console;
    // Every file applied was the whole one, which changes no slot.
    EXPECT_EQ(console.find("转发器"), std::string::npos) << console.substr(0, 4000);
    EXPECT_EQ(countOf(console, "[T] 重新加载完成。正在运行 "), countOf(console, reloadDoneLine(2)));
    EXPECT_TRUE(servesAsTheFullFileSays());
}

TEST_F(ReloadedFile, AStopAskedForWhileAReloadWaitsForTheFileEndsTheProcessAtOnce) {
    const std::string cut = cutAfter("forwarder0_listen_port=" + std::to_string(port), 1);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        while (writing.load()) {
            InPlaceWriter(file()).write(cut);
            std::this_thread::sleep_for(10ms);
        }
    });
    ::kill(forwarder->pid(), SIGUSR1);
    const auto asked = Clock::now() + kQuietLimit;
    while (forwarder->output().find(kReloadAsked.substr(4)) == std::string::npos &&
           Clock::now() < asked)
        forwarder->drainOutput(10ms);
    // Well inside the reload's wait for a file that keeps changing.
    std::this_thread::sleep_for(300ms);
    ::kill(forwarder->pid(), SIGTERM);
    const std::optional<int> status = forwarder->waitForExit(1500ms);
    writing.store(false);
    writer.join();
    ASSERT_TRUE(status.has_value()) << "still running 1.5 s after SIGTERM";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

// --- Allow lists.

// A slot's allow list, and whether it admits an IPv4 and an IPv6 loopback client.
struct AllowCase {
    std::string name;
    std::string allow;
    bool ipv4Admitted;
    bool ipv6Admitted;
};

void PrintTo(const AllowCase& c, std::ostream* out) {
    *out << "'" << c.allow << "'";
}

class AllowList : public Operator, public ::testing::WithParamInterface<AllowCase> {};

TEST_P(AllowList, AdmitsListedClientsAndResetsOthersBeforeReachingTheTarget) {
    const AllowCase& c = GetParam();
    Server target("127.0.0.1", echoHandler);
    const std::uint16_t port = freePort();
    ASSERT_NO_FATAL_FAILURE(
        start(slotEntries(0, port, target.port()) + Entries{{"forwarder0_allow", c.allow}}));
    std::vector<std::pair<std::string, bool>> clients = {{"127.0.0.1", c.ipv4Admitted}};
    if (ipv6LoopbackAvailable()) clients.push_back({"::1", c.ipv6Admitted});
    int admitted = 0;
    for (const auto& [host, expected] : clients) {
        Client client(host, port);
        if (expected) {
            ++admitted;
            ASSERT_TRUE(client.connected()) << host;
            EXPECT_TRUE(roundTrip(client, randomBytes(20000))) << host;
            EXPECT_TRUE(endEcho(client)) << host;
        } else {
            EXPECT_TRUE(refused(client)) << host;
        }
    }
    // A refused client is reset before any connection to the target is
    // begun; a moment for one that was begun anyway to arrive.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(target.accepted(), admitted);
    EXPECT_TRUE(forwarder->alive());
}

INSTANTIATE_TEST_SUITE_P(
    EachKindOfList, AllowList,
    ::testing::Values(AllowCase{"Ipv4Address", "127.0.0.1", true, false},
                      AllowCase{"MappedIpv4Prefix", "::ffff:127.0.0.0/104", true, false},
                      AllowCase{"OtherIpv4Prefix", "10.0.0.0/8", false, false},
                      AllowCase{"Ipv6AddressAmongOthers", " 10.0.0.0/8 , ::1", false, true}),
    [](const ::testing::TestParamInfo<AllowCase>& info) { return info.param.name; });

TEST_F(Operator, AnInvalidAllowListRefusesOnlyItsSlotAtStart) {
    Server target("127.0.0.1", echoHandler);
    const std::uint16_t refusedPort = freePort();
    const std::uint16_t port = freePort();
    ASSERT_NO_FATAL_FAILURE(start(slotEntries(0, refusedPort, target.port()) +
                                  Entries{{"forwarder0_allow", "127.0.0.1, localhost"}} +
                                  slotEntries(1, port, target.port())));
    const std::string console = maskTimestamps(forwarder->output());
    EXPECT_NE(console.find("[T] --- 尝试启动 转发器 1 (已启用自动启动) ---\n"
                           "[T] 转发器 1: 无效的允许列表条目: localhost\n"
                           "[T] 转发器 1: 自动启动失败。\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("[T] 自动启动完成。成功启动 1 个转发服务。\n"), std::string::npos)
        << console;
    EXPECT_FALSE(Client("127.0.0.1", refusedPort).connected());
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(roundTrip(client, randomBytes(20000)));
    EXPECT_TRUE(endEcho(client));
}

// --- The connection log.

// One field set of a log line.
struct LogLine {
    std::string client;
    std::string target;
    std::uint64_t toTarget = 0;
    std::uint64_t toClient = 0;
    std::string end;
};

// The log's lines, each checked for the shape every line has.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Whether text is one or more decimal digits.
bool isNumber(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Checks a line's shape, "YYYY-MM-DD HH:MM:SS slot=N client=A target=A
// to_target=N to_client=N duration_ms=N end=KIND", and takes its fields.
// (Parsed by hand: std::regex trips a false maybe-uninitialized warning of
// GCC 12 in the sanitizer builds.)
::testing::AssertionResult parseLogLine(const std::string& line, int slot, LogLine& fields) {
    auto outOfShape = [&line] {
        return ::testing::AssertionFailure() << "a line out of shape: " << line;
    };
    const std::string stamp = "0000-00-00 00:00:00 ";
    if (line.size() < stamp.size()) return outOfShape();
    for (std::size_t i = 0; i < stamp.size(); ++i)
        if (stamp[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[i]))
                            : line[i] != stamp[i])
            return outOfShape();
    const std::string keys[] = {"slot",      "client",      "target", "to_target",
                                "to_client", "duration_ms", "end"};
    std::string values[std::size(keys)];
    std::istringstream in(line.substr(stamp.size()));
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        std::string word;
        if (!(in >> word) || !word.starts_with(keys[i] + "=")) return outOfShape();
        values[i] = word.substr(keys[i].size() + 1);
    }
    std::string extra;
    if (in >> extra || !isNumber(values[0]) || !isNumber(values[3]) || !isNumber(values[4]) ||
        !isNumber(values[5]) || values[6].empty() ||
        values[6].find_first_not_of("abcdefghijklmnopqrstuvwxyz-") != std::string::npos)
        return outOfShape();
    if (values[0] != std::to_string(slot))
        return ::testing::AssertionFailure() << "not slot " << slot << ": " << line;
    fields = {values[1], values[2], std::stoull(values[3]), std::stoull(values[4]), values[6]};
    return ::testing::AssertionSuccess();
}

// What a connection does in a log case: the client's side, and the target's.
struct LogContext {
    std::atomic<bool> clientHasAnswer{false};
};

struct LogCase {
    std::string name;
    std::string allow;
    // Null for a target port nothing listens on.
    std::function<void(Client&, LogContext&)> target;
    std::function<void(Client&, LogContext&)> client;
    std::uint64_t toTarget;
    std::uint64_t toClient;
    std::string end;
};

void PrintTo(const LogCase& c, std::ostream* out) {
    *out << c.name;
}

// Reads what comes until the stream ends or fails.
void readAll(Client& connection) {
    std::string ignored;
    connection.readUntilEnd(ignored);
}

void echoing(Client& target, LogContext&) {
    echoHandler(target);
}

// Reads exactly n bytes, failing the test otherwise.
void expectBytes(Client& connection, std::size_t n) {
    std::string got;
    EXPECT_TRUE(connection.readExactly(n, got));
}

const LogCase kLogCases[] = {
    {"CleanEndCountsBothWays", "",
     [](Client& target, LogContext&) {
         readAll(target);
         target.sendAll(std::string(777, 'a'));
         target.shutdownWrite();
     },
     [](Client& client, LogContext&) {
         ASSERT_TRUE(client.sendAll(randomBytes(1234)));
         client.shutdownWrite();
         std::string answer;
         EXPECT_TRUE(client.readToEnd(answer));
         EXPECT_EQ(answer.size(), 777u);
     },
     1234, 777, "clean"},
    {"ClientReset", "", echoing,
     [](Client& client, LogContext&) {
         ASSERT_TRUE(roundTrip(client, randomBytes(500)));
         client.reset();
     },
     500, 500, "client-reset"},
    {"TargetReset", "",
     [](Client& target, LogContext& context) {
         expectBytes(target, 300);
         target.sendAll(std::string(200, 'b'));
         const auto deadline = Clock::now() + kQuietLimit;
         while (!context.clientHasAnswer.load() && Clock::now() < deadline)
             std::this_thread::sleep_for(1ms);
         target.reset();
     },
     [](Client& client, LogContext& context) {
         ASSERT_TRUE(client.sendAll(randomBytes(300)));
         expectBytes(client, 200);
         context.clientHasAnswer.store(true);
         readAll(client);
     },
     300, 200, "target-reset"},
    {"RefusedTarget", "", nullptr, [](Client& client, LogContext&) { readAll(client); }, 0, 0,
     "target-refused"},
    {"ClientNotAllowed", "10.0.0.0/8", echoing,
     [](Client& client, LogContext&) { EXPECT_TRUE(refused(client)); }, 0, 0, "not-allowed"},
};

class ConnectionLogLine : public Operator, public ::testing::WithParamInterface<LogCase> {
  protected:
    // Polls the log until it holds count lines.
    ::testing::AssertionResult awaitLogLines(std::size_t count, std::vector<std::string>& lines) {
        const auto deadline = Clock::now() + kQuietLimit;
        for (;;) {
            lines = linesOf(dir.read("connections.log"));
            if (lines.size() >= count) return ::testing::AssertionSuccess();
            if (Clock::now() > deadline)
                return ::testing::AssertionFailure()
                       << "awaited " << count << " log lines, found " << lines.size();
            std::this_thread::sleep_for(5ms);
        }
    }
};

TEST_P(ConnectionLogLine, WritesOneLineWithTheBytesAndHowTheConnectionEnded) {
    const LogCase& c = GetParam();
    LogContext context;
    std::optional<Server> target;
    std::uint16_t targetPort = 0;
    if (c.target) {
        target.emplace("127.0.0.1", [&](Client& connection) { c.target(connection, context); });
        targetPort = target->port();
    } else {
        targetPort = freePort();
    }
    const std::uint16_t port = freePort();
    Entries entries =
        slotEntries(2, port, targetPort) + Entries{{"connection_log", "connections.log"}};
    if (!c.allow.empty()) entries.push_back({"forwarder2_allow", c.allow});
    ASSERT_NO_FATAL_FAILURE(start(entries));
    std::uint16_t clientPort = 0;
    {
        Client client("127.0.0.1", port);
        ASSERT_TRUE(client.connected());
        clientPort = localPortOf(client);
        c.client(client, context);
    }
    std::vector<std::string> lines;
    ASSERT_TRUE(awaitLogLines(1, lines));
    ASSERT_EQ(lines.size(), 1u);
    LogLine fields;
    ASSERT_TRUE(parseLogLine(lines[0], 2, fields));
    EXPECT_EQ(fields.client, "127.0.0.1:" + std::to_string(clientPort));
    EXPECT_EQ(fields.target, "127.0.0.1:" + std::to_string(targetPort));
    EXPECT_EQ(fields.toTarget, c.toTarget) << lines[0];
    EXPECT_EQ(fields.toClient, c.toClient) << lines[0];
    EXPECT_EQ(fields.end, c.end) << lines[0];
    EXPECT_EQ(countOf(forwarder->output(), "连接日志写入失败"), 0u) << forwarder->output();
}

INSTANTIATE_TEST_SUITE_P(EachEnd, ConnectionLogLine, ::testing::ValuesIn(kLogCases),
                         [](const ::testing::TestParamInfo<LogCase>& info) {
                             return info.param.name;
                         });

TEST_F(Operator, ALogThatCannotBeOpenedIsReportedOnceAndRelaysGoOn) {
    Server target("127.0.0.1", echoHandler);
    const std::uint16_t port = freePort();
    ASSERT_NO_FATAL_FAILURE(start(slotEntries(0, port, target.port()) +
                                  Entries{{"connection_log", "missing/connections.log"}}));
    auto relayOne = [&] {
        Client client("127.0.0.1", port);
        ASSERT_TRUE(client.connected());
        EXPECT_TRUE(roundTrip(client, randomBytes(3000)));
        EXPECT_TRUE(endEcho(client));
    };
    // The file is opened by the log's own thread, so the failure is told
    // within moments of the start, whichever line it falls after.
    const std::size_t from = 0;
    std::string started;
    EXPECT_TRUE(awaitOutput(
        from, "[T] 连接日志写入失败: missing/connections.log: No such file or directory\n",
        started));
    for (int i = 0; i < 4; ++i) relayOne();
    // Time for the writer's next batches to fail too.
    forwarder->drainOutput(200ms);
    const std::string since = maskTimestamps(forwarder->output().substr(from));
    EXPECT_EQ(countOf(since, "连接日志写入失败"), 1u) << since;
    EXPECT_NE(since.find("[T] 连接日志写入失败: missing/connections.log: No such file or "
                         "directory\n"),
              std::string::npos)
        << since;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
    EXPECT_EQ(target.accepted(), 4);
}

TEST_F(Operator, ARelayOpenAtAStopIsLoggedAsStoppedBeforeTheProcessEnds) {
    Server target("127.0.0.1", echoHandler);
    const std::uint16_t port = freePort();
    ASSERT_NO_FATAL_FAILURE(start(slotEntries(0, port, target.port()) +
                                  Entries{{"connection_log", "connections.log"}}));
    Client client("127.0.0.1", port);
    ASSERT_TRUE(roundTrip(client, randomBytes(4321)));
    forwarder->stop(SIGTERM);
    const std::vector<std::string> lines = linesOf(dir.read("connections.log"));
    ASSERT_EQ(lines.size(), 1u);
    LogLine fields;
    ASSERT_TRUE(parseLogLine(lines[0], 0, fields));
    EXPECT_EQ(fields.toTarget, 4321u);
    EXPECT_EQ(fields.toClient, 4321u);
    EXPECT_EQ(fields.end, "stopped");
}

TEST_F(Operator, AConnectionStillConnectingAtAStopIsLoggedAsStopped) {
    FullListener target;
    const std::uint16_t port = freePort();
    ASSERT_NO_FATAL_FAILURE(start(slotEntries(0, port, target.port()) +
                                  Entries{{"connection_log", "connections.log"}}));
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.connected());
    // The forwarder's connect is sent and left without an answer.
    std::this_thread::sleep_for(200ms);
    forwarder->stop(SIGTERM);
    const std::vector<std::string> lines = linesOf(dir.read("connections.log"));
    ASSERT_EQ(lines.size(), 1u);
    LogLine fields;
    ASSERT_TRUE(parseLogLine(lines[0], 0, fields));
    EXPECT_EQ(fields.end, "stopped") << lines[0];
}

TEST_F(Operator, AReloadFollowsARotatedLogToANewFile) {
    Server target("127.0.0.1", echoHandler);
    const std::uint16_t port = freePort();
    ASSERT_NO_FATAL_FAILURE(start(slotEntries(0, port, target.port()) +
                                  Entries{{"connection_log", "connections.log"}}));
    auto relayOne = [&](std::size_t bytes) {
        Client client("127.0.0.1", port);
        ASSERT_TRUE(client.connected());
        EXPECT_TRUE(roundTrip(client, randomBytes(bytes)));
        EXPECT_TRUE(endEcho(client));
    };
    auto awaitLine = [&](const std::filesystem::path& path) {
        const auto deadline = Clock::now() + kQuietLimit;
        while (linesOf(readFile(path)).empty() && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return linesOf(readFile(path));
    };
    relayOne(111);
    ASSERT_EQ(awaitLine(dir.path() / "connections.log").size(), 1u);
    std::filesystem::rename(dir.path() / "connections.log", dir.path() / "connections.log.1");
    std::string console;
    ASSERT_TRUE(reload(console));
    relayOne(222);
    const std::vector<std::string> lines = awaitLine(dir.path() / "connections.log");
    ASSERT_EQ(lines.size(), 1u);
    LogLine fields;
    ASSERT_TRUE(parseLogLine(lines[0], 0, fields));
    EXPECT_EQ(fields.toTarget, 222u);
    EXPECT_EQ(fields.end, "clean");
    EXPECT_EQ(linesOf(readFile(dir.path() / "connections.log.1")).size(), 1u);
}

// A FIFO as the log: opening it for writing would wait for a reader, and
// once a reader reads nothing, every write waits.
struct BlockedLogCase {
    std::string name;
    // Whether the start names the log, or a reload turns it on.
    bool namedAtStart;
    // Whether a reader that never reads holds the FIFO open from the start,
    // or only once the forwarder has found none there.
    bool readerFromStart;
};

void PrintTo(const BlockedLogCase& c, std::ostream* out) {
    *out << c.name;
}

class BlockedLog : public Operator, public ::testing::WithParamInterface<BlockedLogCase> {};

TEST_P(BlockedLog, HoldsUpNeitherTheStartNorAReloadNorTheStop) {
    const BlockedLogCase& c = GetParam();
    Server target("127.0.0.1", echoHandler);
    const std::uint16_t port = freePort();
    const std::filesystem::path fifo = dir.path() / "connections.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Its buffer as small as the system allows, so that a few dozen lines
    // fill it.
    struct Reader {
        int fd = -1;
        ~Reader() {
            if (fd >= 0) ::close(fd);
        }
        void open(const std::filesystem::path& path) {
            fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::fcntl(fd, F_SETPIPE_SZ, 4096);
        }
    } reader;
    if (c.readerFromStart) reader.open(fifo);
    const Entries slot = slotEntries(0, port, target.port());
    const Entries log{{"connection_log", "connections.fifo"}};
    ASSERT_NO_FATAL_FAILURE(start(c.namedAtStart ? slot + log : slot));
    if (!c.namedAtStart) {
        writeConfig(slot + log);
        std::string console;
        ASSERT_TRUE(reload(console));
        EXPECT_TRUE(shows(console, reloadDoneLine(1)));
    }
    auto relayOne = [&] {
        Client client("127.0.0.1", port);
        ASSERT_TRUE(client.connected());
        EXPECT_TRUE(roundTrip(client, randomBytes(100)));
        EXPECT_TRUE(endEcho(client));
    };
    relayOne();
    if (!c.readerFromStart) {
        // Nobody reads: reported as a log that cannot be opened.
        std::string since;
        EXPECT_TRUE(awaitOutput(
            0, "[T] 连接日志写入失败: connections.fifo: No such device or address\n", since));
        reader.open(fifo);
    }
    ASSERT_GE(reader.fd, 0);

    // Filled once connections keep ending and nothing more reaches it.
    int queued = 0;
    int unchanged = 0;
    for (int i = 0; i < 200 && unchanged < 3; ++i) {
        relayOne();
        std::this_thread::sleep_for(50ms);
        const int before = queued;
        ::ioctl(reader.fd, FIONREAD, &queued);
        unchanged = queued > 0 && queued == before ? unchanged + 1 : 0;
    }
    EXPECT_EQ(unchanged, 3) << "the log's writes did not fill the FIFO";
    // A full FIFO is waited for, not a failure.
    EXPECT_EQ(countOf(forwarder->output(), "连接日志写入失败"), c.readerFromStart ? 0u : 1u)
        << forwarder->output();
    relayOne();

    ::kill(forwarder->pid(), SIGTERM);
    const std::optional<int> status = forwarder->waitForExit(3s);
    ASSERT_TRUE(status.has_value()) << "still running 3 s after SIGTERM";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    forwarder->drainOutput(100ms);
    EXPECT_NE(maskTimestamps(forwarder->output())
                  .find("[T] 连接日志写入失败: connections.fifo: 停止时仍有 "),
              std::string::npos)
        << forwarder->output();
}

INSTANTIATE_TEST_SUITE_P(Fifo, BlockedLog,
                         ::testing::Values(BlockedLogCase{"NamedAtStart", true, false},
                                           BlockedLogCase{"TurnedOnByAReload", false, false},
                                           BlockedLogCase{"ReaderThatStopsReading", true, true}),
                         [](const ::testing::TestParamInfo<BlockedLogCase>& info) {
                             return info.param.name;
                         });

// The log's file against a full disk. The writer is the same for every
// engine (they only hand it records), so this runs on the product alone.
class LogFile : public Operator {};

// A full disk, made without root by a file size limit the test sets on the
// running forwarder (ignoring SIGXFSZ, as a write past it then fails with
// EFBIG instead of killing the process) and lifts again.
TEST_F(LogFile, AFullDiskLeavesEveryLineWholeAndCountsExactlyTheMissingRecords) {
    Server target("127.0.0.1", echoHandler);
    const std::uint16_t port = freePort();
    writeConfig(slotEntries(0, port, target.port()) +
                Entries{{"connection_log", "connections.log"}});
    ForwarderOptions options;
    options.launcher = {"/bin/sh", "-c", "trap '' XFSZ; exec \"$0\""};
    forwarder = std::make_unique<ForwarderProcess>(dir.path(), options);
    ASSERT_TRUE(forwarder->waitUntilRunning()) << forwarder->output();
    const std::filesystem::path path = dir.path() / "connections.log";
    int made = 0;
    auto relay = [&](int count) {
        for (int i = 0; i < count; ++i) {
            Client client("127.0.0.1", port);
            ASSERT_TRUE(client.connected());
            ++made;
            EXPECT_TRUE(roundTrip(client, randomBytes(100)));
            EXPECT_TRUE(endEcho(client));
        }
    };
    auto awaitSize = [&](std::size_t size) {
        const auto deadline = Clock::now() + kQuietLimit;
        while (readFile(path).size() < size && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return readFile(path);
    };
    auto limitFileSize = [&](rlim_t size) {
        const rlimit limit{size, RLIM_INFINITY};
        return ::prlimit(forwarder->pid(), RLIMIT_FSIZE, &limit, nullptr) == 0;
    };

    relay(5);
    const auto deadline = Clock::now() + kQuietLimit;
    while (linesOf(readFile(path)).size() < 5 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    const std::size_t full = readFile(path).size() + 50;
    ASSERT_TRUE(limitFileSize(full));
    relay(20);
    const std::string cut = awaitSize(full);
    ASSERT_EQ(cut.size(), full);
    ASSERT_NE(cut.back(), '\n') << "no line was cut";
    relay(20);
    forwarder->drainOutput(100ms);
    ASSERT_TRUE(limitFileSize(RLIM_INFINITY));
    relay(5);
    forwarder->stop(SIGTERM);

    std::uint64_t records = 0;
    std::uint64_t dropped = 0;
    for (const std::string& line : linesOf(readFile(path))) {
        const std::size_t at = line.find(" dropped=");
        LogLine fields;
        if (at == 19 && isNumber(line.substr(at + 9))) {
            dropped += std::stoull(line.substr(at + 9));
        } else if (parseLogLine(line, 0, fields)) {
            ++records;
        } else {
            ADD_FAILURE() << "a line out of shape: " << line;
        }
    }
    EXPECT_TRUE(readFile(path).ends_with("\n"));
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(records + dropped, static_cast<std::uint64_t>(made))
        << records << " records and " << dropped << " dropped\n"
        << readFile(path);
    EXPECT_EQ(countOf(forwarder->output(), "连接日志写入失败"), 1u) << forwarder->output();
}

}  // namespace
}  // namespace mirvane::testing
