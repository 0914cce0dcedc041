#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace mirvane {

// Formats a local time as "YYYY-MM-DD HH:MM:SS".
std::string formatTimestamp(const std::tm& time);

// Builds one log line: "[timestamp] message\n", the message unchanged.
std::string formatLogLine(const std::tm& time, std::string_view message);

// Writes one timestamped line, stamped with the current local time, to standard output.
void logMessage(std::string_view message);

}  // namespace mirvane
