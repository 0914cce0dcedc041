#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace mirvane {

// The settings of one forwarding slot.
struct ForwarderSetting {
    std::int64_t ID = 0;
    std::string Label;
    std::int64_t ListenPort = 0;
    std::string TargetIP;
    std::int64_t TargetPort = 0;
    bool Enabled = false;
    // The clients the slot admits (forwarderN_allow), unchecked; empty for everyone.
    std::string AllowList;

    friend bool operator==(const ForwarderSetting&, const ForwarderSetting&) = default;
};

inline constexpr std::size_t kSlotCount = 4;

// The configuration record: always exactly four slots, slot 0 first.
struct Config {
    std::array<ForwarderSetting, kSlotCount> Settings;
    // Where ended connections are logged (connection_log); empty for nowhere.
    std::string ConnectionLog;
    // Held while the configuration file is read (and, on a first run, written).
    std::mutex mu;
};

// The four built-in slots: port 1000N+4 forwards to 127.0.0.1:1100N+4, only the first enabled.
std::array<ForwarderSetting, kSlotCount> defaultSettings();

// Creates a Config holding the built-in settings.
std::unique_ptr<Config> NewConfig();

}  // namespace mirvane
