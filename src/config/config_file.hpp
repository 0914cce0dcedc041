#pragma once

#include "config/settings.hpp"

namespace mirvane {

inline constexpr const char* kConfigFileName = "transfer_config.txt";

// Overrides the settings from the configuration file, or writes the file from
// them when it does not exist yet.
void LoadConfig(Config& config);

// Writes the settings as a new configuration file; the caller holds config.mu.
void SaveConfigInternal(Config& config);

}  // namespace mirvane
