#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "forwarding/service/engine_choice.hpp"
#include "forwarding/shared/connection_count.hpp"
#include "forwarding/shared/slot_rules.hpp"

namespace mirvane {

// One forwarding slot at run time: its settings, and its connections once
// Start has handed its listener to the engine.
class ForwarderService {
  public:
    ForwarderService(const ForwarderSetting& setting, ChosenEngine& engine,
                     std::shared_ptr<ConnectionLog> log);
    ForwarderService(const ForwarderService&) = delete;
    ForwarderService& operator=(const ForwarderService&) = delete;

    // Checks the settings, listens and has the engine serve the slot; false
    // (after a log line with the reason) when the service does not start.
    bool Start();

    // Takes the slot's settings from a reload, with the log its connections
    // go to from now on (null for none). Only what changed is touched:
    // a slot still serving the same port keeps its listener, taking new rules
    // for the connections it accepts next; one that moves listens on the new
    // port first, then lets the old one go; one disabled stops listening.
    // Connections already accepted go on to their end as they were. Settings
    // that fail a check leave the slot serving as before, after a line
    // saying why. A slot that is not serving but should starts as at start.
    enum class ReloadResult {
        applied,       // the slot serves by the new settings, or is off as they say
        keptPrevious,  // they failed a check: the slot serves by the old ones
        notServing,    // they failed a check, and the slot was not serving
    };
    ReloadResult Reload(const ForwarderSetting& setting, std::shared_ptr<ConnectionLog> log);

    // The copy of the slot's settings this service serves by.
    const ForwarderSetting& setting() const { return setting_; }

    // Whether the slot is served.
    bool serving() const { return running; }

    // Connections accepted whose handling has not ended yet.
    std::int64_t connectionsInProgress() const { return clientCount.current(); }

  private:
    // The rules for setting, or nullopt after a log line when it fails a check.
    std::optional<SlotRules> checkedRules(const ForwarderSetting& setting) const;
    // Listens on setting's port and has the engine serve it under rules of
    // its own, which become rules_; false after a log line when it cannot.
    bool serve(const ForwarderSetting& setting);
    void logStarted() const;
    void stopServing();

    ForwarderSetting setting_;
    ChosenEngine& engine_;
    std::shared_ptr<ConnectionLog> log_;

    // Set by Start once the engine serves the slot, under serverMutex, so
    // that a second Start does nothing.
    bool running = false;
    // What the engine serves the slot's current listener under.
    std::uint64_t servedId_ = 0;
    std::mutex serverMutex;
    // Every connection of the slot counts itself in here while it is open, on
    // whichever loop it runs; the engine's connections refer to it, so it
    // outlives the engine.
    ConnectionCount clientCount;
    // The rules of the listener the slot serves now, shared with the engine
    // that reads them at each accept. A listener the slot moves away from
    // keeps its own cell, untouched, until the engine has retired it.
    std::shared_ptr<SlotRulesCell> rules_;
};

// Returns the start-up failure line for settings that cannot start, or an empty
// text when they pass every check.
std::string startCheckFailure(const ForwarderSetting& setting);

// Builds the service for one slot; its connections are logged to log, if any.
std::unique_ptr<ForwarderService> NewForwarderService(const ForwarderSetting& setting,
                                                      ChosenEngine& engine,
                                                      std::shared_ptr<ConnectionLog> log = nullptr);

}  // namespace mirvane
