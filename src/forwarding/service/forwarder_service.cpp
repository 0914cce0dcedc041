#include "forwarding/service/forwarder_service.hpp"

#include "forwarding/net/listener.hpp"
#include "forwarding/net/socket_platform.hpp"
#include "forwarding/service/ip_literal.hpp"
#include "platform/error_text.hpp"
#include "platform/log.hpp"

namespace mirvane {
namespace {

using asio::ip::tcp;

bool isPort(std::int64_t value) {
    return value >= 1 && value <= 65535;
}

// The failure line for a target that is not an IP address literal.
std::string invalidTargetLine(const ForwarderSetting& setting) {
    return setting.Label + ": 无效的目标IP地址: " + setting.TargetIP;
}

}  // namespace

std::string startCheckFailure(const ForwarderSetting& setting) {
    if (setting.ListenPort == 0 || setting.TargetIP.empty() || setting.TargetPort == 0)
        return setting.Label + ": 配置不完整，请填写所有端口和IP信息。";
    if (!isPort(setting.ListenPort) || !isPort(setting.TargetPort))
        return setting.Label + ": 端口号必须在 1 到 65535 之间。";
    // An IPv6 link-local target needs a zone, which a target cannot carry: the
    // slot would start and then fail every connection, so it is refused here.
    if (!isIpLiteral(setting.TargetIP) || isLinkLocalIpv6(setting.TargetIP))
        return invalidTargetLine(setting);
    return {};
}

ForwarderService::ForwarderService(const ForwarderSetting& setting, ChosenEngine& engine)
    : setting_(setting), engine_(engine) {}

std::unique_ptr<ForwarderService> NewForwarderService(const ForwarderSetting& setting,
                                                      ChosenEngine& engine) {
    return std::make_unique<ForwarderService>(setting, engine);
}

bool ForwarderService::Start() {
    std::lock_guard<std::mutex> lock(serverMutex);
    if (running) return false;
    if (std::string failure = startCheckFailure(setting_); !failure.empty()) {
        logMessage(failure);
        return false;
    }
    // The connection goes to the address itself, which also makes IPv6
    // targets work. Should the parser ever refuse what the literal check
    // passed, the target is just as invalid: never connect to a default address.
    std::error_code parseError;
    const asio::ip::address address = asio::ip::make_address(setting_.TargetIP, parseError);
    if (parseError) {
        logMessage(invalidTargetLine(setting_));
        return false;
    }
    const tcp::endpoint target(address, static_cast<std::uint16_t>(setting_.TargetPort));

    auto reportListenFailure = [this](const std::error_code& error) {
        logMessage(setting_.Label + ": 无法启动监听服务，端口可能已被占用: " +
                   std::to_string(setting_.ListenPort) + " - " + errorText(error));
    };
    // Without an engine nothing could serve the port: that is the system's
    // refusal to listen, reported with the reason the loops failed.
    if (!engine_.engine) {
        reportListenFailure(engine_.shortfall);
        return false;
    }
    ListeningSocket listener;
    if (std::error_code error =
            openListener(static_cast<std::uint16_t>(setting_.ListenPort), listener)) {
        reportListenFailure(error);
        return false;
    }
    const bool acceptedArriveTuned = tuneListenerForAcceptedConnections(listener.handle());
    ServedSlot slot{std::move(listener), target, acceptedArriveTuned, clientCount};
    if (std::error_code error = engine_.engine->serve(std::move(slot))) {
        reportListenFailure(error);
        return false;
    }
    running = true;
    logMessage(setting_.Label + ": 服务启动成功！监听 " + std::to_string(setting_.ListenPort) +
               " -> 转发至 " + setting_.TargetIP + ":" + std::to_string(setting_.TargetPort));
    return true;
}

}  // namespace mirvane
