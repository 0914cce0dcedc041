#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace mirvane {

inline constexpr std::size_t kMaxConfigLineBytes = 65535;

// What reading configuration text produced: the entries it understood and, when
// reading stopped early, why (empty when the whole text was read).
struct ConfigParseResult {
    std::map<std::string, std::string, std::less<>> entries;
    std::string error;
};

// Reads configuration text in chunks, line by line, into key/value entries.
// Only the keys the settings understand are kept, so memory stays bounded
// however large the input is; every other line has no effect anyway.
class ConfigParser {
  public:
    // Takes the next piece of text; returns false once reading has stopped on an error.
    bool feed(std::string_view chunk);
    // Ends the text: the last line without a line feed still counts.
    ConfigParseResult finish();
    // Ends the text where reading it failed, with that error. The line the
    // failure cut off is dropped: a cut address or port would send the slot
    // somewhere else. The lines before it count.
    ConfigParseResult finishAfterReadError(std::string error);

  private:
    void takeLine(std::string_view line);

    std::string pending_;
    std::size_t lineNumber_ = 0;
    ConfigParseResult result_;
};

// Parses a whole configuration text at once.
ConfigParseResult parseConfigText(std::string_view text);

// Applies parsed entries over the settings; values that do not parse leave a field as it was.
void applyConfigEntries(const std::map<std::string, std::string, std::less<>>& entries,
                        std::array<ForwarderSetting, kSlotCount>& settings);

// The connection log's path from parsed entries; empty when there is none.
std::string connectionLogPath(const std::map<std::string, std::string, std::less<>>& entries);

// Renders the settings as the configuration file the program writes on its first run.
std::string renderConfigText(const std::array<ForwarderSetting, kSlotCount>& settings);

// Removes Unicode white space from both ends of the text.
std::string_view trimUnicodeSpace(std::string_view text);

// Parses an optional sign and one or more decimal digits, within a signed 64-bit integer.
bool parseDecimalInt64(std::string_view text, std::int64_t& value);

}  // namespace mirvane
