#pragma once

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "forwarding/portable/accept_loop.hpp"
#include "forwarding/service/event_loops.hpp"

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

    // The copy of the slot's settings this service was built from.
    const ForwarderSetting& setting() const { return setting_; }

    // Connections accepted whose handling has not ended yet.
    std::int64_t connectionsInProgress() const { return clientCount.load(); }

  private:
    // Starts accepting connections on one event loop, handing each to
    // handleClient; acceptedArriveTuned tells whether they already carry the
    // relay's options.
    void runServer(asio::ip::tcp::acceptor& acceptor, asio::io_context& home,
                   bool acceptedArriveTuned);
    // Gives every other event loop its own handle to the listener, or none
    // when the system cannot share it.
    void shareListenerWithAllLoops();
    // Starts the accept loops: on the completion rings where there are any,
    // else one on each loop that holds a handle to the listener.
    void spawnAcceptLoops(bool acceptedArriveTuned);

    const ForwarderSetting setting_;
    EventLoops& loops_;
    // Where connections go; parsed once the settings have passed their checks.
    asio::ip::tcp::endpoint target_;

    // Opened by Start before any accept loop starts, and only used by those
    // loops afterwards, so it needs no lock.
    std::optional<asio::ip::tcp::acceptor> listener;
    // Handles to the same listening socket for the other event loops, so each
    // loop accepts and serves its own connections without handing them over.
    std::vector<asio::ip::tcp::acceptor> listenerShares_;
    // Set by Start once the slot listens, under serverMutex, so that a second
    // Start does nothing. The accept loops exist only after it is set and
    // nothing clears it, so they never read it.
    bool running = false;
    std::mutex serverMutex;
    // The accept loop adds and each connection subtracts when it closes, on
    // every event loop.
    std::atomic<std::int64_t> clientCount{0};
    // One per event loop that holds a listener handle, where no rings serve;
    // nothing waits for them to end: they stop with their loops.
    std::vector<std::unique_ptr<AcceptLoop>> acceptLoops_;
};

// Returns the start-up failure line for settings that cannot start, or an empty
// text when they pass every check.
std::string startCheckFailure(const ForwarderSetting& setting);

// Builds the service for one slot.
std::unique_ptr<ForwarderService> NewForwarderService(const ForwarderSetting& setting,
                                                      EventLoops& loops);

}  // namespace mirvane
