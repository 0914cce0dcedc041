#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

    const std::int64_t ID;
    const std::string Label;
    const std::int64_t ListenPort;
    const std::string TargetIP;
    const std::int64_t TargetPort;
    const bool Enabled;

  private:
    friend asio::awaitable<void> handleClient(ForwarderService& service,
                                              asio::ip::tcp::socket clientConn);

    asio::awaitable<void> runServer();

    EventLoops& loops_;
    // Where connections go; parsed once the settings have passed their checks.
    asio::ip::tcp::endpoint target_;

    // Start (main thread) and the accept loop (event loop thread) both touch
    // running and listener, so serverMutex guards them.
    std::optional<asio::ip::tcp::acceptor> listener;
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
