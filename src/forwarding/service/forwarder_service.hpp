#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "config/settings.hpp"
#include "forwarding/service/engine_choice.hpp"
#include "forwarding/shared/connection_count.hpp"

namespace mirvane {

// One forwarding slot at run time: its settings, and its connections once
// Start has handed its listener to the engine.
class ForwarderService {
  public:
    ForwarderService(const ForwarderSetting& setting, ChosenEngine& engine);
    ForwarderService(const ForwarderService&) = delete;
    ForwarderService& operator=(const ForwarderService&) = delete;

    // Checks the settings, listens and has the engine serve the slot; false
    // (after a log line with the reason) when the service does not start.
    bool Start();

    // The copy of the slot's settings this service was built from.
    const ForwarderSetting& setting() const { return setting_; }

    // Connections accepted whose handling has not ended yet.
    std::int64_t connectionsInProgress() const { return clientCount.current(); }

  private:
    const ForwarderSetting setting_;
    ChosenEngine& engine_;

    // Set by Start once the engine serves the slot, under serverMutex, so
    // that a second Start does nothing.
    bool running = false;
    std::mutex serverMutex;
    // Every connection of the slot counts itself in here while it is open, on
    // whichever loop it runs; the engine's connections refer to it, so it
    // outlives the engine.
    ConnectionCount clientCount;
};

// Returns the start-up failure line for settings that cannot start, or an empty
// text when they pass every check.
std::string startCheckFailure(const ForwarderSetting& setting);

// Builds the service for one slot.
std::unique_ptr<ForwarderService> NewForwarderService(const ForwarderSetting& setting,
                                                      ChosenEngine& engine);

}  // namespace mirvane
