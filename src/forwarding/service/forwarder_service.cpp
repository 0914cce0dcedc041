#include "forwarding/service/forwarder_service.hpp"

#include <atomic>

#include "forwarding/net/listener.hpp"
#include "forwarding/net/socket_platform.hpp"
#include "forwarding/service/access_list_text.hpp"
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

// Names each listener an engine serves, across every slot of the process.
std::uint64_t nextServedId() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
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
    std::string badEntry;
    if (!parseAccessList(setting.AllowList, badEntry))
        return setting.Label + ": 无效的允许列表条目: " + badEntry;
    return {};
}

ForwarderService::ForwarderService(const ForwarderSetting& setting, ChosenEngine& engine,
                                   std::shared_ptr<ConnectionLog> log)
    : setting_(setting), engine_(engine), log_(std::move(log)) {}

std::unique_ptr<ForwarderService> NewForwarderService(const ForwarderSetting& setting,
                                                      ChosenEngine& engine,
                                                      std::shared_ptr<ConnectionLog> log) {
    return std::make_unique<ForwarderService>(setting, engine, std::move(log));
}

bool ForwarderService::Start() {
    std::lock_guard<std::mutex> lock(serverMutex);
    if (running) return false;
    if (!serve(setting_)) return false;
    running = true;
    logStarted();
    return true;
}

ForwarderService::ReloadResult ForwarderService::Reload(const ForwarderSetting& setting,
                                                        std::shared_ptr<ConnectionLog> log) {
    std::lock_guard<std::mutex> lock(serverMutex);
    log_ = std::move(log);
    // Whatever else happens, the connections accepted from now on log where
    // the file says, also under settings kept because the new ones failed.
    if (std::shared_ptr<const SlotRules> current = rules_ ? rules_->load() : nullptr;
        running && current && current->log != log_) {
        auto logged = std::make_shared<SlotRules>(*current);
        logged->log = log_;
        rules_->store(std::move(logged));
    }
    if (!setting.Enabled) {
        if (running) stopServing();
        setting_ = setting;
        return ReloadResult::applied;
    }
    if (running && setting.ListenPort == setting_.ListenPort) {
        // Same port: the listener stays, and the next accept takes the new rules.
        std::optional<SlotRules> rules = checkedRules(setting);
        if (!rules) return ReloadResult::keptPrevious;
        rules_->store(std::make_shared<const SlotRules>(std::move(*rules)));
        const bool changed = !(setting == setting_);
        setting_ = setting;
        if (changed) logStarted();
        return ReloadResult::applied;
    }
    if (running) {
        // The new port listens before the old one goes, so a failure leaves
        // the slot serving where it did; the old one serves by its own rules
        // until then.
        const std::uint64_t previous = servedId_;
        const std::int64_t previousPort = setting_.ListenPort;
        if (!serve(setting)) return ReloadResult::keptPrevious;
        engine_.engine->retire(previous);
        setting_ = setting;
        logStarted();
        logMessage(setting_.Label + ": 已停止监听 " + std::to_string(previousPort) +
                   "，已建立的连接将继续转发直至结束。");
        return ReloadResult::applied;
    }
    setting_ = setting;
    if (!serve(setting_)) return ReloadResult::notServing;
    running = true;
    logStarted();
    return ReloadResult::applied;
}

std::optional<SlotRules> ForwarderService::checkedRules(const ForwarderSetting& setting) const {
    if (std::string failure = startCheckFailure(setting); !failure.empty()) {
        logMessage(failure);
        return std::nullopt;
    }
    // The connection goes to the address itself, which also makes IPv6
    // targets work. Should the parser ever refuse what the literal check
    // passed, the target is just as invalid: never connect to a default address.
    std::error_code parseError;
    const asio::ip::address address = asio::ip::make_address(setting.TargetIP, parseError);
    std::string badEntry;
    std::optional<AccessList> allow = parseAccessList(setting.AllowList, badEntry);
    if (parseError || !allow) {
        logMessage(invalidTargetLine(setting));
        return std::nullopt;
    }
    const tcp::endpoint target(address, static_cast<std::uint16_t>(setting.TargetPort));
    return SlotRules{static_cast<int>(setting.ID), target, std::move(*allow), log_};
}

bool ForwarderService::serve(const ForwarderSetting& setting) {
    std::optional<SlotRules> rules = checkedRules(setting);
    if (!rules) return false;
    auto reportListenFailure = [&setting](const std::error_code& error) {
        logMessage(setting.Label + ": 无法启动监听服务，端口可能已被占用: " +
                   std::to_string(setting.ListenPort) + " - " + errorText(error));
    };
    // Without an engine nothing could serve the port: that is the system's
    // refusal to listen, reported with the reason the loops failed.
    if (!engine_.engine) {
        reportListenFailure(engine_.shortfall);
        return false;
    }
    ListeningSocket listener;
    if (std::error_code error =
            openListener(static_cast<std::uint16_t>(setting.ListenPort), listener)) {
        reportListenFailure(error);
        return false;
    }
    const bool acceptedArriveTuned = tuneListenerForAcceptedConnections(listener.handle());
    // In place before the first accept, and this listener's alone: the one
    // it may replace goes on reading its own until it is retired.
    auto cell = std::make_shared<SlotRulesCell>();
    cell->store(std::make_shared<const SlotRules>(std::move(*rules)));
    const std::uint64_t id = nextServedId();
    ServedSlot slot{id, std::move(listener), cell, acceptedArriveTuned, clientCount};
    if (std::error_code error = engine_.engine->serve(std::move(slot))) {
        reportListenFailure(error);
        return false;
    }
    servedId_ = id;
    rules_ = std::move(cell);
    return true;
}

void ForwarderService::stopServing() {
    engine_.engine->retire(servedId_);
    running = false;
    logMessage(setting_.Label + ": 已停止监听 " + std::to_string(setting_.ListenPort) +
               "，已建立的连接将继续转发直至结束。");
}

void ForwarderService::logStarted() const {
    logMessage(setting_.Label + ": 服务启动成功！监听 " + std::to_string(setting_.ListenPort) +
               " -> 转发至 " + setting_.TargetIP + ":" + std::to_string(setting_.TargetPort));
}

}  // namespace mirvane
