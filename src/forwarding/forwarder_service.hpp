#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "forwarding/event_loops.hpp"

namespace mirvane {

// One forwarding slot at run time: its settings, its listener and accept loop.
class ForwarderService {
  public:
    ForwarderService(const ForwarderSetting& setting, EventLoops& loops);
    ForwarderService(const ForwarderService&) = delete;
    ForwarderService& operator=(const ForwarderService&) = delete;

    // Checks the settings, listens and starts the accept loop; false (after a
    // log line with the reason) when the service does not start.
    bool Start();

    // Connections accepted whose handling has not ended yet.
    std::int64_t connectionsInProgress() const { return clientCount.load(); }

    // Where this slot's connections go.
    const asio::ip::tcp::endpoint& targetEndpoint() const { return target_; }

    // True when accepted connections already carry the relay's socket options.
    bool acceptedConnectionsArriveTuned() const { return acceptedTuned_; }

    // Counts off one accepted connection whose handling has ended.
    void uncountConnection() { clientCount.fetch_sub(1, std::memory_order_relaxed); }

    const std::int64_t ID;
    const std::string Label;
    const std::int64_t ListenPort;
    const std::string TargetIP;
    const std::int64_t TargetPort;
    const bool Enabled;

  private:
    // Starts an Asio accept loop on every event loop.
    void startAcceptLoops();
    asio::awaitable<void> runServer(asio::ip::tcp::acceptor& acceptor, asio::io_context& home);
    // Gives every other event loop its own handle to the listener, or none
    // when the system cannot share it.
    void shareListenerWithAllLoops();

    EventLoops& loops_;
    // Where connections go; parsed once the settings have passed their checks.
    asio::ip::tcp::endpoint target_;
    bool acceptedTuned_ = false;

    // Start (main thread) and the accept loop (event loop thread) both touch
    // running and listener, so serverMutex guards them.
    std::optional<asio::ip::tcp::acceptor> listener;
    // Handles to the same listening socket for the other event loops, so each
    // loop accepts and serves its own connections without handing them over.
    std::vector<asio::ip::tcp::acceptor> listenerShares_;
    bool running = false;
    std::mutex serverMutex;
    // The accept loop adds and handlers on every event loop subtract.
    std::atomic<std::int64_t> clientCount{0};
    // There is no wait group of the service's tasks: nothing ever waits for
    // them to end, and each coroutine frame owns what it uses.
};

// Returns the start-up failure line for settings that cannot start, or an empty
// text when they pass every check.
std::string startCheckFailure(const ForwarderSetting& setting);

// Builds the service for one slot.
std::unique_ptr<ForwarderService> NewForwarderService(const ForwarderSetting& setting,
                                                      EventLoops& loops);

}  // namespace mirvane
