// Relaying through the real binary: both directions, half-close, failures, many clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <memory>

#include "support/test_support.hpp"

namespace mirvane::testing {
namespace {

// The forwarder with slot 0 listening on a free port and relaying to target.
class Relay : public ::testing::Test {
  protected:
    void startForwarder(const std::string& targetIp, std::uint16_t targetPort) {
        listenPort = freePort();
        dir.write("transfer_config.txt",
                  configText({{"forwarder0_listen_port", std::to_string(listenPort)},
                              {"forwarder0_target_ip", targetIp},
                              {"forwarder0_target_port", std::to_string(targetPort)}}));
        forwarder = std::make_unique<ForwarderProcess>(dir.path());
        ASSERT_TRUE(forwarder->waitUntilRunning()) << forwarder->output();
        baselineDescriptors = forwarder->openNonPipeDescriptors();
    }

    // Nothing is printed after start-up, whatever happens to connections.
    void TearDown() override {
        if (!forwarder) return;
        EXPECT_EQ(forwarder->drainOutput(50ms), "");
        EXPECT_TRUE(forwarder->alive());
    }

    void expectDescriptorsBackToBaseline() {
        EXPECT_TRUE(forwarder->waitForDescriptors(baselineDescriptors))
            << "the descriptors of ended connections";
    }

    // Sends data, half-closes and expects the same bytes back, then end of stream.
    static void expectEcho(Client& client, const std::string& data) {
        ASSERT_TRUE(client.connected());
        std::string echoed;
        std::thread writer([&] {
            client.sendAll(data);
            client.shutdownWrite();
        });
        const ::testing::AssertionResult ended = client.readToEnd(echoed);
        writer.join();
        ASSERT_TRUE(ended) << "the echo";
        EXPECT_TRUE(sameBytes(data, echoed));
    }

    TempDir dir;
    std::uint16_t listenPort = 0;
    std::unique_ptr<ForwarderProcess> forwarder;
    int baselineDescriptors = 0;
};

// A client's address family, and the target's listening address with the
// text the configuration names it by.
struct Addresses {
    const char* client;
    const char* server;
    const char* targetIp;
};

class RelayBetween : public Relay, public ::testing::WithParamInterface<Addresses> {};

TEST_P(RelayBetween, EchoesBytesUnchangedThenEndOfStream) {
    Server target(GetParam().server, echoHandler);
    startForwarder(GetParam().targetIp, target.port());
    Client client(GetParam().client, listenPort);
    ASSERT_NO_FATAL_FAILURE(expectEcho(client, randomBytes(3 * 1024 * 1024 + 17)));
    expectDescriptorsBackToBaseline();
}

INSTANTIATE_TEST_SUITE_P(EveryFamilyAndKindOfTargetAddress, RelayBetween,
                         ::testing::Values(Addresses{"127.0.0.1", "127.0.0.1", "127.0.0.1"},
                                           Addresses{"::1", "127.0.0.1", "127.0.0.1"},
                                           Addresses{"127.0.0.1", "::1", "::1"},
                                           Addresses{"::1", "::1", "::1"},
                                           Addresses{"127.0.0.1", "127.0.0.1", "::ffff:127.0.0.1"},
                                           Addresses{"::1", "127.0.0.1", "::ffff:127.0.0.1"}),
                         [](const ::testing::TestParamInfo<Addresses>& info) {
                             auto name = [](std::string text) {
                                 if (text == "127.0.0.1") return std::string("Ipv4");
                                 if (text == "::1") return std::string("Ipv6");
                                 return std::string("Ipv4MappedIpv6");
                             };
                             return name(info.param.client) + "ClientTo" +
                                    name(info.param.targetIp) + "Target";
                         });

// The options a relayed socket carries: no-delay, and keep-alive with its
// idle time, interval and probe count (9 is also Linux's default, so only
// the other four tell a socket left untuned).
struct RelayOptions {
    int noDelay = 0;
    int keepAlive = 0;
    int idleSeconds = 0;
    int intervalSeconds = 0;
    int probes = 0;
    bool operator==(const RelayOptions&) const = default;
};

void PrintTo(const RelayOptions& o, std::ostream* out) {
    *out << "no-delay " << o.noDelay << ", keep-alive " << o.keepAlive << " after " << o.idleSeconds
         << " s every " << o.intervalSeconds << " s for " << o.probes;
}

RelayOptions optionsOf(int socket) {
    RelayOptions o;
    auto read = [socket](int level, int name, int& value) {
        socklen_t length = sizeof value;
        ::getsockopt(socket, level, name, &value, &length);
    };
    read(IPPROTO_TCP, TCP_NODELAY, o.noDelay);
    read(SOL_SOCKET, SO_KEEPALIVE, o.keepAlive);
    read(IPPROTO_TCP, TCP_KEEPIDLE, o.idleSeconds);
    read(IPPROTO_TCP, TCP_KEEPINTVL, o.intervalSeconds);
    read(IPPROTO_TCP, TCP_KEEPCNT, o.probes);
    return o;
}

TEST_P(RelayBetween, BothConnectionsOfARelayHaveNoDelayAndKeepAliveOf15sEvery15sFor9Probes) {
    Server target(GetParam().server, echoHandler);
    startForwarder(GetParam().targetIp, target.port());
    Client client(GetParam().client, listenPort);
    ASSERT_TRUE(client.sendAll("x"));
    std::string echoed;
    ASSERT_TRUE(client.readExactly(1, echoed)) << "the relay is up";

    const std::vector<int> sockets = connectedSocketsOf(forwarder->pid());
    EXPECT_EQ(sockets.size(), 2u) << "the client's connection and the target's";
    for (int socket : sockets) {
        EXPECT_EQ(optionsOf(socket), (RelayOptions{1, 1, 15, 15, 9}));
        ::close(socket);
    }
}

TEST_F(Relay, AHalfClosedRequestStillGetsItsReplyThenEndOfStream) {
    Server target("127.0.0.1", [](Client& connection) {
        std::string request;
        if (!connection.readToEnd(request)) return;
        connection.sendAll("reply to " + request);
    });
    startForwarder("127.0.0.1", target.port());
    Client client("127.0.0.1", listenPort);
    ASSERT_TRUE(client.sendAll("request"));
    client.shutdownWrite();
    std::string reply;
    ASSERT_TRUE(client.readToEnd(reply));
    EXPECT_EQ(reply, "reply to request");
    expectDescriptorsBackToBaseline();
}

TEST_F(Relay, AGreetingThenCloseReachesTheClientWhichStillSends) {
    std::promise<std::string> received;
    Server target("127.0.0.1", [&received](Client& connection) {
        connection.sendAll("hello");
        connection.shutdownWrite();
        std::string rest;
        connection.readToEnd(rest);
        received.set_value(rest);
    });
    startForwarder("127.0.0.1", target.port());
    Client client("::1", listenPort);
    std::string greeting;
    ASSERT_TRUE(client.readToEnd(greeting));
    EXPECT_EQ(greeting, "hello");
    // The other direction is still open after the target ended its own.
    ASSERT_TRUE(client.sendAll("late words"));
    client.shutdownWrite();
    auto fromClient = received.get_future();
    ASSERT_EQ(fromClient.wait_for(kQuietLimit), std::future_status::ready)
        << "the target never saw the client's words and end of stream";
    EXPECT_EQ(fromClient.get(), "late words");
    expectDescriptorsBackToBaseline();
}

class RelayFrom : public Relay, public ::testing::WithParamInterface<const char*> {};

TEST_P(RelayFrom, ARefusedTargetClosesTheClientAtOnce) {
    startForwarder("127.0.0.1", freePort());
    Client client(GetParam(), listenPort);
    ASSERT_TRUE(client.connected());
    std::string nothing;
    EXPECT_TRUE(client.readToEnd(nothing)) << "the client's connection closed";
    EXPECT_EQ(nothing, "");
    expectDescriptorsBackToBaseline();
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, RelayFrom, ::testing::Values("127.0.0.1", "::1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "::1" ? "Ipv6" : "Ipv4";
                         });

TEST_F(Relay, ManyClientsAreEachRelayedIntactAndAnIdleOneHoldsUpNobody) {
    Server target("127.0.0.1", echoHandler);
    startForwarder("127.0.0.1", target.port());
    Client idle("127.0.0.1", listenPort);
    ASSERT_TRUE(idle.connected());

    constexpr int kClients = 64;
    std::atomic<int> intact{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            Client client(i % 2 ? "127.0.0.1" : "::1", listenPort);
            const std::string data = randomBytes(64 * 1024 + static_cast<std::size_t>(i) * 997);
            std::string echoed;
            std::thread writer([&] {
                client.sendAll(data);
                client.shutdownWrite();
            });
            const bool ended = static_cast<bool>(client.readToEnd(echoed));
            writer.join();
            if (ended && echoed == data) ++intact;
        });
    }
    for (auto& thread : clients) thread.join();
    EXPECT_EQ(intact.load(), kClients) << "clients whose echo came back whole and ended";

    ASSERT_TRUE(idle.sendAll("still here"));
    std::string answer;
    EXPECT_TRUE(idle.readExactly(10, answer)) << "the idle client's echo";
    EXPECT_EQ(answer, "still here");
}

// A client streams to a target that takes nothing for a while, then stops
// sending with its connection open. Once the target has read the stream, its
// answer reaches the client: the relay, its source run dry, waits for more
// without holding up its loop. Several rounds, as what the relay's last read
// finds varies.
TEST_F(Relay, AStreamThatStopsWithItsConnectionOpenStillLetsTheAnswerThrough) {
    constexpr std::size_t kStream = 2 * 1024 * 1024;
    Server target("127.0.0.1", [](Client& connection) {
        std::this_thread::sleep_for(150ms);
        std::string stream;
        if (!connection.readExactly(kStream, stream)) return;
        connection.sendAll("done");
        std::string rest;
        connection.readUntilEnd(rest);
    });
    startForwarder("127.0.0.1", target.port());
    for (int round = 1; round <= 8; ++round) {
        Client client(round % 2 ? "127.0.0.1" : "::1", listenPort);
        ASSERT_TRUE(client.sendAll(randomBytes(kStream))) << "round " << round;
        std::string answer;
        ASSERT_TRUE(client.readExactly(4, answer)) << "round " << round;
        EXPECT_EQ(answer, "done");
    }
}

TEST_F(Relay, SilentClientsHoldNoRelayBuffer) {
#if defined(MIRVANE_TEST_UNDER_ASAN) || defined(MIRVANE_TEST_UNDER_TSAN)
    GTEST_SKIP() << "sanitizer allocators touch memory in steps of their own";
#endif
    Server target("127.0.0.1", echoHandler);
    startForwarder("127.0.0.1", target.port());
    // A relay that streamed both ways first, so the loops hold what they keep.
    {
        Client warm("127.0.0.1", listenPort);
        ASSERT_NO_FATAL_FAILURE(expectEcho(warm, randomBytes(4 * 1024 * 1024)));
    }
    std::vector<std::unique_ptr<Client>> silent;
    auto addSilentClients = [&](int count) {
        for (int i = 0; i < count; ++i) {
            silent.push_back(std::make_unique<Client>("127.0.0.1", listenPort));
            ASSERT_TRUE(silent.back()->connected()) << i;
        }
        const int relayed = static_cast<int>(silent.size()) + 1;
        const auto deadline = std::chrono::steady_clock::now() + kQuietLimit;
        while (target.accepted() < relayed && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(target.accepted(), relayed) << "silent clients relayed to the target";
        std::this_thread::sleep_for(100ms);
    };
    // Each loop's first connections also set up what that loop's thread
    // keeps for good (its allocator's arena, say), a cost per loop, not per
    // connection: a first batch pays it, whatever the number of loops, and
    // the second is what silent connections themselves cost.
    ASSERT_NO_FATAL_FAILURE(addSilentClients(128));
    const long beforeKiB = forwarder->residentKiB();
    // Enough that a page more or less somewhere moves the figure little.
    constexpr int kSilent = 256;
    ASSERT_NO_FATAL_FAILURE(addSilentClients(kSilent));
    // Even a buffer that is never written costs the page its allocator
    // touches; a silent connection itself costs under 2 KiB (about 1.8 on
    // the portable relay, whose Asio sockets keep state of their own; 0.4 on
    // the others, measured here on 2 and 8 loops).
    const double perClientKiB = static_cast<double>(forwarder->residentKiB() - beforeKiB) / kSilent;
    EXPECT_LT(perClientKiB, 2.0) << "KiB resident per silent client";
}

TEST_F(Relay, AClientResetUnderATargetsFloodEndsBothDirectionsAndGivesBackEveryDescriptor) {
    // A target that floods until its writes fail.
    Server flooding("127.0.0.1", [](Client& connection) {
        const std::string block(64 * 1024, 'f');
        for (int i = 0; i < 4096 && connection.sendAll(block); ++i) {
        }
    });
    startForwarder("127.0.0.1", flooding.port());
    for (int i = 0; i < 20; ++i) {
        Client client(i % 2 ? "127.0.0.1" : "::1", listenPort);
        std::string some;
        ASSERT_TRUE(client.readExactly(100000, some)) << "the flood did not arrive";
        client.reset();
    }
    expectDescriptorsBackToBaseline();
}

TEST_F(Relay, ATargetResetUnderAClientsFloodEndsBothDirectionsAndGivesBackEveryDescriptor) {
    // A target that resets while the client keeps sending.
    Server resetting("127.0.0.1", [](Client& connection) {
        std::string some;
        connection.readExactly(1000, some);
        connection.reset();
    });
    startForwarder("127.0.0.1", resetting.port());
    for (int i = 0; i < 20; ++i) {
        Client client("127.0.0.1", listenPort);
        const std::string block(64 * 1024, 'c');
        // Sending stops once the reset reaches back through the forwarder.
        for (int sent = 0; sent < 4096 && client.sendAll(block); ++sent) {
        }
        // Its connection then ends: closed, or reset since its unread data was dropped.
        std::string rest;
        EXPECT_NE(client.readUntilEnd(rest), Client::End::timeout)
            << "no end of stream or reset within " << kQuietLimit.count() << " ms";
    }
    expectDescriptorsBackToBaseline();
}

// Urgent data (MSG_OOB) in the middle of a stream: a read stops short at
// its mark and a splice moves nothing there, though the stream goes on. The
// relay passes every in-band byte on and ends the stream only at its end;
// the urgent byte itself is stepped over, as a plain reader of a direct
// connection sees it.
struct UrgentCase {
    const char* name;
    std::size_t around;  // bytes before and after the urgent byte
    std::chrono::milliseconds targetReadsAfter;
};

void PrintTo(const UrgentCase& urgent, std::ostream* out) {
    *out << urgent.name;
}

class UrgentData : public Relay, public ::testing::WithParamInterface<UrgentCase> {};

TEST_P(UrgentData, NeitherCutsTheStreamNorEndsIt) {
    const UrgentCase urgent = GetParam();
    std::promise<std::string> arrived;
    Server target("127.0.0.1", [&](Client& connection) {
        std::this_thread::sleep_for(urgent.targetReadsAfter);
        std::string stream;
        const ::testing::AssertionResult ended = connection.readToEnd(stream);
        arrived.set_value(
            ended ? stream : "no end of stream after " + std::to_string(stream.size()) + " bytes");
    });
    startForwarder("127.0.0.1", target.port());
    const std::string before = randomBytes(urgent.around);
    const std::string after = randomBytes(urgent.around);
    Client client("127.0.0.1", listenPort);
    ASSERT_TRUE(client.sendAll(before));
    ASSERT_EQ(::send(client.fd(), "X", 1, MSG_OOB | MSG_NOSIGNAL), 1);
    ASSERT_TRUE(client.sendAll(after));
    client.shutdownWrite();
    std::future<std::string> stream = arrived.get_future();
    ASSERT_EQ(stream.wait_for(urgent.targetReadsAfter + 2 * kQuietLimit),
              std::future_status::ready);
    EXPECT_TRUE(sameBytes(before + after, stream.get()));
}

INSTANTIATE_TEST_SUITE_P(SmallAndBulkReadAtOnceOrLate, UrgentData,
                         ::testing::Values(UrgentCase{"SmallReadAtOnce", 3, 0ms},
                                           UrgentCase{"SmallReadLate", 3, 1s},
                                           UrgentCase{"BulkReadAtOnce", 1024 * 1024, 0ms},
                                           UrgentCase{"BulkReadLate", 1024 * 1024, 1s}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirvane::testing
