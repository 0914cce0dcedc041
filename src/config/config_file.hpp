#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "config/settings.hpp"

namespace mirvane {

inline constexpr const char* kConfigFileName = "transfer_config.txt";

// Overrides the settings from the configuration file, or writes the file from
// them when it does not exist yet.
void LoadConfig(Config& config);

// Streams a file's bytes to a sink in chunks, the way streamFile does.
using ConfigFileReader = std::function<std::error_code(
    const char* path, const std::function<bool(std::string_view)>& sink)>;

// LoadConfig reading the file through read, so that a read can be made to
// fail part way through the file.
void loadConfigWith(Config& config, const ConfigFileReader& read);

// Writes the settings as a new configuration file; the caller holds config.mu.
void SaveConfigInternal(Config& config);

// The configuration read again: the slots and the connection log's path.
struct ConfigSnapshot {
    std::array<ForwarderSetting, kSlotCount> Settings;
    std::string ConnectionLog;
};

// The configuration as the file holds it now, read again for a reload: the
// built-in settings overridden by the file's entries, by the same rules as
// LoadConfig. Unlike at start, a file that is missing or cannot be read in
// full changes nothing and is never written: nullopt, after a line saying why.
std::optional<ConfigSnapshot> rereadConfig(const ConfigFileReader& read);

}  // namespace mirvane
