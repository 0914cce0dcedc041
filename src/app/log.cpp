#include "app/log.hpp"

#include <chrono>

#include "app/console.hpp"
#include "app/process.hpp"

namespace mirvane {
namespace {

constexpr std::string_view kContact = "contact: ops@mirvane.invalid";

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

std::string bannerText() {
    const std::string rule(50, '=');
    std::string banner;
    banner.append(rule).append("\n");
    banner.append(11, ' ').append("Mirvane ").append(kContact).append(10, ' ').append("\n");
    banner.append(rule).append("\n\n");
    return banner;
}

}  // namespace mirvane
