// The relay's memory while nothing moves: a direction waiting for data holds
// no relay buffer; one whose destination is stalled holds exactly one, until
// the destination takes the rest. Runs the service in process on loopback,
// with the relay as Windows builds it (copying every byte).
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "forwarding/portable/portable_engine.hpp"
#include "forwarding/service/forwarder_service.hpp"
#include "forwarding/shared/relay_buffer.hpp"
#include "support/test_support.hpp"

namespace mirvane {
namespace {

using namespace std::chrono_literals;

class RelayMemory : public ::testing::Test {
  protected:
    // Starts a slot on a free port relaying to the target on loopback.
    ForwarderService& relayTo(std::uint16_t targetPort) {
        service = NewForwarderService(
            {0, "转发器 1", testing::freePort(), "127.0.0.1", targetPort, true, ""}, chosen);
        EXPECT_TRUE(service->Start());
        return *service;
    }
    std::uint16_t port() const { return static_cast<std::uint16_t>(service->setting().ListenPort); }

    // Relay buffers lent out on the loop's own thread, or -1 if it does not answer.
    long buffersLent() {
        std::promise<long> answer;
        auto lent = answer.get_future();
        asio::post(loops->at(0), [&answer] { answer.set_value(relayBuffersLentOnThisThread()); });
        return lent.wait_for(5s) == std::future_status::ready ? lent.get() : -1;
    }
    // Polls until the loop has lent out `expected` buffers at 20 samples in a
    // row, 10 ms apart, so a buffer borrowed for a moment by data still in
    // flight does not pass for a settled state; false after 5 s.
    bool buffersLentSettleAt(long expected) {
        int inARow = 0;
        for (int i = 0; i < 500 && inARow < 20; ++i) {
            inARow = buffersLent() == expected ? inARow + 1 : 0;
            std::this_thread::sleep_for(10ms);
        }
        return inARow >= 20;
    }
    bool connectionsBecome(std::int64_t expected) {
        for (int i = 0; i < 500 && service->connectionsInProgress() != expected; ++i)
            std::this_thread::sleep_for(10ms);
        return service->connectionsInProgress() == expected;
    }

    // The engine stops before the service goes: its connections count
    // themselves in the service.
    void TearDown() override {
        loops->stop();
        service.reset();
    }
    // One loop, whose buffers the test can ask for on its own thread.
    ChosenEngine chosen = [] {
        auto engine = std::make_unique<PortableEngine>(1);
        engine->start();
        return ChosenEngine{std::move(engine), {}};
    }();
    PortableEngine* loops = static_cast<PortableEngine*>(chosen.engine.get());
    std::unique_ptr<ForwarderService> service;
};

TEST_F(RelayMemory, IdleConnectionsHoldNoRelayBuffer) {
    constexpr int kIdleConnections = 64;
    testing::Server target("127.0.0.1", testing::echoHandler);
    relayTo(target.port());
    std::vector<testing::Client> clients;
    for (int i = 0; i < kIdleConnections; ++i) {
        clients.emplace_back("127.0.0.1", port());
        // One byte each way proves the connection is relayed end to end.
        ASSERT_TRUE(clients.back().sendAll("x"));
        std::string echoed;
        ASSERT_TRUE(clients.back().readExactly(1, echoed));
    }
    ASSERT_TRUE(connectionsBecome(kIdleConnections));
    EXPECT_TRUE(buffersLentSettleAt(0))
        << buffersLent() << " buffers lent to " << kIdleConnections << " idle connections";
    // Still relaying after the wait.
    std::string echoed;
    ASSERT_TRUE(clients.front().sendAll("y"));
    EXPECT_TRUE(clients.front().readExactly(1, echoed));
    EXPECT_EQ(echoed, "y");
}

TEST_F(RelayMemory, AStalledDestinationHoldsOneBufferUntilItTakesTheRest) {
    std::mutex mutex;
    std::condition_variable opened;
    bool reading = false;
    std::size_t received = 0;
    // A target that reads nothing until told to, then everything to the end.
    testing::Server target("127.0.0.1", [&](testing::Client& connection) {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return reading; });
        lock.unlock();
        std::string all;
        connection.readToEnd(all, 30s);
        lock.lock();
        received = all.size();
    });
    relayTo(target.port());
    testing::Client client("127.0.0.1", port());
    const std::string data = testing::randomBytes(8 * 1024 * 1024);
    std::thread writer([&] {
        client.sendAll(data);
        client.shutdownWrite();
    });

    // Everything between the client and the target fills up; the client's
    // direction keeps the buffer its last read went into, the other none.
    EXPECT_TRUE(buffersLentSettleAt(1)) << buffersLent() << " buffers lent";
    {
        std::lock_guard lock(mutex);
        reading = true;
    }
    opened.notify_all();
    writer.join();
    std::string rest;
    EXPECT_TRUE(client.readToEnd(rest, 30s));
    EXPECT_TRUE(connectionsBecome(0));
    EXPECT_TRUE(buffersLentSettleAt(0)) << buffersLent() << " buffers lent";
    std::lock_guard lock(mutex);
    EXPECT_EQ(received, data.size());
}

}  // namespace
}  // namespace mirvane
