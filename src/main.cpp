#include <string>

#include "app/app.hpp"
#include "app/banner.hpp"
#include "config/config_file.hpp"
#include "forwarding/event_loops.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"

// Starts the forwarder: banner, configuration, the enabled slots; then serves
// until the process is terminated from outside. Arguments are ignored.
int main() {
    using namespace mirvane;
    prepareProcess();
    writeConsole(bannerText());

    EventLoops loops(EventLoops::defaultCount());
    std::unique_ptr<App> app = NewApp(loops);
    logMessage("应用程序已启动。端口转发服务将尝试基于" + std::string(kConfigFileName) +
               "自动启动。");
    writeConsole("\n");
    loops.start();
    StartAllServices(*app);
    logMessage("\n应用程序正在运行。关闭窗口即可终止。");
    waitForever();
}
