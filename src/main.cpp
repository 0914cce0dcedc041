#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/banner.hpp"
#include "config/config_file.hpp"
#include "forwarding/service/engine_choice.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"

using namespace mirvane;

namespace {

// The start-up sequence: banner, configuration, the enabled slots. The engine
// and the application are the caller's, to outlive it.
void startUp(ChosenEngine& engine, std::unique_ptr<App>& app) {
    writeConsole(bannerText());
    engine = startEngine(defaultLoopCount());
    app = NewApp(engine);
    logMessage("应用程序已启动。端口转发服务将尝试基于" + std::string(kConfigFileName) +
               "自动启动。");
    writeConsole("\n");
    StartAllServices(*app);
    logMessage("\n应用程序正在运行。关闭窗口即可终止。");
}

}  // namespace

// Starts the forwarder, then serves until the process is asked to stop.
// Arguments are ignored.
int main() {
    prepareProcess();
    // Kept here and never released: the slots that started serve with them
    // until the process ends.
    ChosenEngine engine;
    std::unique_ptr<App> app;
    try {
        startUp(engine, app);
    } catch (...) {
        // Every failure the start-up expects is reported on its own line and
        // returned as a value. Anything else (memory running out, say) ends
        // the start-up where it is; the program still never ends by itself,
        // and whatever slots started keep serving until it is stopped.
    }
    ProcessRequest request = waitForRequest();
    while (request.reload) {
        try {
            if (app) ReloadAllServices(*app);
        } catch (...) {
            // As at start: what was applied stays, the rest as it was.
        }
        request = waitForRequest();
    }
    // The kernel tears a ring down only some time after its process has
    // gone, and an operation still pending on a relayed socket holds it till
    // then: the loops end their operations here first, so the process leaves
    // nothing behind it.
    if (engine.engine) engine.engine->stop();
    // The connections the stop ended are logged before the process goes,
    // waiting a second at most: a log whose file blocks (a FIFO nobody reads,
    // a hung mount) must not keep the process from ending. Its writer may be
    // left in a write the ending takes down.
    if (app && app->connectionLog) app->connectionLog->close();
    endAsRequested(request.stop);
}
