#include "app/app.hpp"

#include <string>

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
    std::optional<ConfigSnapshot> fresh = rereadConfig(streamFile);
    if (!fresh) {
        logMessage("重新加载未生效，所有转发服务保持不变。");
        return;
    }
    useConnectionLog(app, fresh->ConnectionLog);
    // Slots that stop serving go first, then those that move, so that another
    // slot can take a port one of them lets go of in the same reload. (Slots
    // that move onto each other's ports in a chain may need a second reload.)
    std::vector<std::size_t> order;
    for (int step = 0; step < 3; ++step)
        for (std::size_t i = 0; i < app.forwarderServices.size(); ++i)
            if (reloadStep(*app.forwarderServices[i], fresh->Settings[i]) == step)
                order.push_back(i);
    for (std::size_t i : order)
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
