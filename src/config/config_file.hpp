#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "config/file_io.hpp"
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

// Streams a file's bytes to a sink with its stamps before and after, the
// way streamStampedFile does.
using StampedFileReader = std::function<std::error_code(
    const char* path, const std::function<bool(std::string_view)>& sink, FileStamp& before,
    FileStamp& after)>;

// How long a reload waits in all for a file that is being written to settle.
inline constexpr std::chrono::seconds kSettleLimit{3};

// The configuration as the file holds it now, read again for a reload: the
// built-in settings overridden by the file's entries, by the same rules as
// LoadConfig. Only a whole file counts: one that changed while it was read,
// or so recently that its writer may not be done, is read again a moment
// later, for kSettleLimit at most. Unlike at start, a file that is missing,
// cannot be read in full, is empty or did not settle changes nothing and is
// never written: nullopt, after a line saying why.
std::optional<ConfigSnapshot> rereadConfig(const StampedFileReader& read);

}  // namespace mirvane
