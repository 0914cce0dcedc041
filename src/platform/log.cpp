#include "platform/log.hpp"

#include <chrono>

#include "platform/console.hpp"
#include "platform/process.hpp"

namespace mirvane {
namespace {

// The current local wall-clock time.
std::tm localNow() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    return toLocalTime(now);
}

}  // namespace

std::string formatTimestamp(const std::tm& time) {
    char text[32];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &time);
    return std::string(text, n);
}

std::string formatLogLine(const std::tm& time, std::string_view message) {
    std::string line;
    line.reserve(message.size() + 24);
    line.append("[").append(formatTimestamp(time)).append("] ").append(message).append("\n");
    return line;
}

void logMessage(std::string_view message) {
    writeConsole(formatLogLine(localNow(), message));
}

}  // namespace mirvane
