#include "forwarding/forwarder_service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "app/error_text.hpp"
#include "app/log.hpp"
#include "forwarding/ip_literal.hpp"
#include "forwarding/listener.hpp"
#include "forwarding/relay.hpp"
#include "forwarding/socket_platform.hpp"

namespace mirvane {
namespace {

using asio::ip::tcp;

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

bool isPort(std::int64_t value) {
    return value >= 1 && value <= 65535;
}

}  // namespace

std::string startCheckFailure(const ForwarderSetting& setting) {
    if (setting.ListenPort == 0 || setting.TargetIP.empty() || setting.TargetPort == 0)
        return setting.Label + ": 配置不完整，请填写所有端口和IP信息。";
    if (!isPort(setting.ListenPort) || !isPort(setting.TargetPort))
        return setting.Label + ": 端口号必须在 1 到 65535 之间。";
    if (!isIpLiteral(setting.TargetIP))
        return setting.Label + ": 无效的目标IP地址: " + setting.TargetIP;
    return {};
}

ForwarderService::ForwarderService(const ForwarderSetting& setting, EventLoops& loops)
    : ID(setting.ID),
      Label(setting.Label),
      ListenPort(setting.ListenPort),
      TargetIP(setting.TargetIP),
      TargetPort(setting.TargetPort),
      Enabled(setting.Enabled),
      loops_(loops) {}

std::unique_ptr<ForwarderService> NewForwarderService(const ForwarderSetting& setting,
                                                      EventLoops& loops) {
    return std::make_unique<ForwarderService>(setting, loops);
}

bool ForwarderService::Start() {
    std::lock_guard<std::mutex> lock(serverMutex);
    if (running) return false;
    const ForwarderSetting setting{ID, Label, ListenPort, TargetIP, TargetPort, Enabled};
    if (std::string failure = startCheckFailure(setting); !failure.empty()) {
        logMessage(failure);
        return false;
    }
    // The text passed the literal check, so it parses; the connection goes to
    // the address itself, which also makes IPv6 targets work.
    std::error_code ignored;
    target_ = tcp::endpoint(asio::ip::make_address(TargetIP, ignored),
                            static_cast<std::uint16_t>(TargetPort));

    tcp::acceptor acceptor(loops_.acceptContext());
    if (std::error_code error = openListener(acceptor, static_cast<std::uint16_t>(ListenPort))) {
        logMessage(Label + ": 无法启动监听服务，端口可能已被占用: " + std::to_string(ListenPort) +
                   " - " + errorText(error));
        return false;
    }
    acceptedTuned_ = tuneListenerForAcceptedConnections(acceptor);
    listener.emplace(std::move(acceptor));
    running = true;
    const RingService onRings{listener->native_handle(), target_, acceptedTuned_, clientCount,
                              [this] {
                                  std::lock_guard<std::mutex> lock(serverMutex);
                                  return running;
                              }};
    if (!loops_.serveOnRings(onRings)) startAcceptLoops();
    logMessage(Label + ": 服务启动成功！监听 " + std::to_string(ListenPort) + " -> 转发至 " +
               TargetIP + ":" + std::to_string(TargetPort));
    return true;
}

void ForwarderService::startAcceptLoops() {
    shareListenerWithAllLoops();
    asio::co_spawn(loops_.acceptContext(), runServer(*listener, loops_.acceptContext()),
                   asio::detached);
    for (std::size_t i = 0; i < listenerShares_.size(); ++i) {
        asio::io_context& loop = loops_.at(i + 1);
        asio::co_spawn(loop, runServer(listenerShares_[i], loop), asio::detached);
    }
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

asio::awaitable<void> ForwarderService::runServer(tcp::acceptor& acceptor, asio::io_context& home) {
    // With a handle of its own, a loop serves what it accepts; the only loop
    // accepting deals connections out to all of them.
    const bool dealsConnections = listenerShares_.empty();
    asio::steady_timer pause(home);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(serverMutex);
            if (!running) break;
        }
        asio::io_context& connectionContext =
            dealsConnections ? loops_.nextConnectionContext() : home;
        auto [error, clientConn] = co_await acceptor.async_accept(connectionContext, kUseTuple);
        if (error) {
            // Only Start writes running, before this loop exists: no lock needed.
            if (!running || !isTemporaryAcceptError(error)) break;
            pause.expires_after(kAcceptRetryPause);
            co_await pause.async_wait(kUseTuple);
            continue;
        }
        clientCount.fetch_add(1, std::memory_order_relaxed);
        asio::co_spawn(connectionContext, handleClient(*this, std::move(clientConn)),
                       asio::detached);
    }
}

}  // namespace mirvane
