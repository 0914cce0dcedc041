#include "app/app.hpp"

#include <string>

#include "config/config_file.hpp"
#include "platform/log.hpp"

namespace mirvane {
namespace {

// Reports a slot that is not started automatically, its values shown unchecked.
void logSkippedService(const ForwarderSetting& setting) {
    logMessage("--- " + setting.Label + " (0.0.0.0:" + std::to_string(setting.ListenPort) + " -> " +
               setting.TargetIP + ":" + std::to_string(setting.TargetPort) +
               ") 未启用自动启动，跳过 ---");
}

}  // namespace

std::unique_ptr<App> NewApp(ChosenEngine& engine) {
    auto app = std::make_unique<App>();
    app->config = NewConfig();
    app->running = true;
    LoadConfig(*app->config);
    for (const ForwarderSetting& setting : app->config->Settings)
        app->forwarderServices.push_back(NewForwarderService(setting, engine));
    return app;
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
