#include "forwarding/service/forwarder_service.hpp"

#include <asio/post.hpp>

#include "forwarding/net/connection_tuning.hpp"
#include "forwarding/service/ip_literal.hpp"
#include "forwarding/net/listener.hpp"
#include "forwarding/portable/relay.hpp"
#include "forwarding/net/socket_platform.hpp"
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
    if (!isIpLiteral(setting.TargetIP)) return invalidTargetLine(setting);
    return {};
}

ForwarderService::ForwarderService(const ForwarderSetting& setting, EventLoops& loops)
    : setting_(setting), loops_(loops) {}

std::unique_ptr<ForwarderService> NewForwarderService(const ForwarderSetting& setting,
                                                      EventLoops& loops) {
    return std::make_unique<ForwarderService>(setting, loops);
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
    target_ = tcp::endpoint(address, static_cast<std::uint16_t>(setting_.TargetPort));

    auto reportListenFailure = [this](const std::error_code& error) {
        logMessage(setting_.Label + ": 无法启动监听服务，端口可能已被占用: " +
                   std::to_string(setting_.ListenPort) + " - " + errorText(error));
    };
    // Without a single event loop nothing could serve the port: that is the
    // system's refusal to listen, reported with the reason the loops failed.
    if (loops_.size() == 0) {
        reportListenFailure(loops_.shortfall());
        return false;
    }
    const auto listenPort = static_cast<std::uint16_t>(setting_.ListenPort);
    tcp::acceptor acceptor(loops_.acceptContext());
    if (std::error_code error = openListener(acceptor, listenPort)) {
        reportListenFailure(error);
        return false;
    }
    const bool acceptedArriveTuned = tuneListenerForAcceptedConnections(acceptor);
    listener.emplace(std::move(acceptor));
    running = true;
    shareListenerWithAllLoops();
    // The line goes out before any accept loop exists, so a console that
    // blocks here holds up this slot's start and nothing already relaying.
    logMessage(setting_.Label + ": 服务启动成功！监听 " + std::to_string(setting_.ListenPort) +
               " -> 转发至 " + setting_.TargetIP + ":" + std::to_string(setting_.TargetPort));
    spawnAcceptLoops(acceptedArriveTuned);
    return true;
}

void ForwarderService::shareListenerWithAllLoops() {
    for (std::size_t i = 1; i < loops_.size(); ++i) {
        tcp::acceptor share(loops_.at(i));
        if (shareListener(*listener, share)) {
            listenerShares_.clear();
            return;
        }
        listenerShares_.push_back(std::move(share));
    }
}

void ForwarderService::spawnAcceptLoops(bool acceptedArriveTuned) {
    const RingService onRings{listener->native_handle(), target_, acceptedArriveTuned, clientCount};
    if (loops_.serveOnRings(onRings)) return;
    runServer(*listener, loops_.acceptContext(), acceptedArriveTuned);
    for (std::size_t i = 0; i < listenerShares_.size(); ++i)
        runServer(listenerShares_[i], loops_.at(i + 1), acceptedArriveTuned);
}

void ForwarderService::runServer(tcp::acceptor& acceptor, asio::io_context& home,
                                 bool acceptedArriveTuned) {
    // With a handle of its own, a loop serves what it accepts; the only loop
    // accepting deals connections out to all of them.
    const bool dealsConnections = listenerShares_.empty();
    AcceptedConnections connections{target_, clientCount, acceptedArriveTuned,
                                    [this, dealsConnections, &home]() -> asio::io_context& {
                                        return dealsConnections ? loops_.nextConnectionContext()
                                                                : home;
                                    }};
    auto loop = std::make_unique<AcceptLoop>(acceptor, home, std::move(connections));
    AcceptLoop& starting = *loop;
    acceptLoops_.push_back(std::move(loop));
    asio::post(home, [&starting] { starting.start(); });
}

}  // namespace mirvane
