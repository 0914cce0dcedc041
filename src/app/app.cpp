#include "app/app.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "config/config_file.hpp"
#include "config/file_io.hpp"
#include "platform/log.hpp"

namespace mirvane {
namespace {

// Reports a slot that is not started automatically, its values shown unchecked.
void logSkippedService(const ForwarderSetting& setting) {
    logMessage("--- " + setting.Label + " (0.0.0.0:" + std::to_string(setting.ListenPort) + " -> " +
               setting.TargetIP + ":" + std::to_string(setting.TargetPort) +
               ") 未启用自动启动，跳过 ---");
}

// Logs to path from now on: the same log reopened (a rotated file is
// followed by a new one), a new one, or none when path is empty.
void useConnectionLog(App& app, const std::string& path) {
    if (app.connectionLog) {
        app.connectionLog->reopen(path);
    } else if (!path.empty()) {
        app.connectionLog = std::make_shared<ConnectionLog>(path);
    }
    app.activeLog = path.empty() ? nullptr : app.connectionLog;
}

// When a slot's reload is applied: 0 for one that stops serving, 1 for one
// that moves to another port, 2 for the rest.
int reloadStep(const ForwarderService& service, const ForwarderSetting& setting) {
    if (!service.serving()) return 2;
    if (!setting.Enabled) return 0;
    return setting.ListenPort != service.setting().ListenPort ? 1 : 2;
}

// The order in which a reload applies the slots' new settings: slots that
// stop serving first, then those that move, then the rest, so that a slot can
// take a port another lets go of in the same reload. A slot moving onto the
// port another moving slot leaves goes after it; of slots that swap ports
// (no order frees either port first) each keeps its own.
std::vector<std::size_t> reloadOrder(const std::vector<std::unique_ptr<ForwarderService>>& services,
                                     std::span<const ForwarderSetting> settings) {
    std::vector<std::size_t> bySteps[3];
    for (std::size_t i = 0; i < services.size(); ++i)
        bySteps[reloadStep(*services[i], settings[i])].push_back(i);
    std::vector<std::size_t> order = bySteps[0];
    std::vector<std::size_t>& moving = bySteps[1];
    while (!moving.empty()) {
        // The first slot whose new port no slot still to move is listening on.
        auto next = std::find_if(moving.begin(), moving.end(), [&](std::size_t i) {
            return std::none_of(moving.begin(), moving.end(), [&](std::size_t other) {
                return services[other]->setting().ListenPort == settings[i].ListenPort;
            });
        });
        if (next == moving.end()) next = moving.begin();
        order.push_back(*next);
        moving.erase(next);
    }
    order.insert(order.end(), bySteps[2].begin(), bySteps[2].end());
    return order;
}

// Applies one slot's settings from a reload, with the lines a start would
// print for a slot that changed; a slot that did not change says nothing.
void reloadService(ForwarderService& service, const ForwarderSetting& setting,
                   const std::shared_ptr<ConnectionLog>& log) {
    const bool unchanged = setting == service.setting() && service.serving() == setting.Enabled;
    if (!unchanged && setting.Enabled)
        logMessage("--- 尝试启动 " + setting.Label + " (已启用自动启动) ---");
    if (!unchanged && !setting.Enabled && !service.serving()) logSkippedService(setting);
    switch (service.Reload(setting, log)) {
        case ForwarderService::ReloadResult::keptPrevious:
            logMessage(setting.Label + ": 新设置未生效，继续按原设置转发。");
            break;
        case ForwarderService::ReloadResult::notServing:
            logMessage(setting.Label + ": 自动启动失败。");
            break;
        case ForwarderService::ReloadResult::applied:
            break;
    }
}

}  // namespace

std::unique_ptr<App> NewApp(ChosenEngine& engine) {
    auto app = std::make_unique<App>();
    app->config = NewConfig();
    app->running = true;
    LoadConfig(*app->config);
    useConnectionLog(*app, app->config->ConnectionLog);
    for (const ForwarderSetting& setting : app->config->Settings)
        app->forwarderServices.push_back(NewForwarderService(setting, engine, app->activeLog));
    return app;
}

void ReloadAllServices(App& app) {
    logMessage("收到重新加载请求，正在重新读取 " + std::string(kConfigFileName) + " ...");
    std::optional<ConfigSnapshot> fresh = rereadConfig(streamStampedFile);
    if (!fresh) {
        logMessage("重新加载未生效，所有转发服务保持不变。");
        return;
    }
    useConnectionLog(app, fresh->ConnectionLog);
    for (std::size_t i : reloadOrder(app.forwarderServices, fresh->Settings))
        reloadService(*app.forwarderServices[i], fresh->Settings[i], app.activeLog);
    int serving = 0;
    for (const auto& service : app.forwarderServices)
        if (service->serving()) ++serving;
    {
        std::lock_guard<std::mutex> lock(app.config->mu);
        app.config->Settings = fresh->Settings;
        app.config->ConnectionLog = fresh->ConnectionLog;
    }
    logMessage("重新加载完成。正在运行 " + std::to_string(serving) + " 个转发服务。");
}

void StartAllServices(App& app) {
    logMessage("尝试自动启动所有已配置的端口转发服务...");
    int successfulStarts = 0;
    for (auto& service : app.forwarderServices) {
        const ForwarderSetting& setting = service->setting();
        if (!setting.Enabled) {
            logSkippedService(setting);
            continue;
        }
        logMessage("--- 尝试启动 " + setting.Label + " (已启用自动启动) ---");
        if (service->Start()) {
            ++successfulStarts;
        } else {
            logMessage(setting.Label + ": 自动启动失败。");
        }
    }
    logMessage("自动启动完成。成功启动 " + std::to_string(successfulStarts) + " 个转发服务。");
}

}  // namespace mirvane
