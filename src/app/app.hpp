#pragma once

#include <memory>
#include <vector>

#include "config/settings.hpp"
#include "forwarding/service/engine_choice.hpp"
#include "forwarding/service/forwarder_service.hpp"

namespace mirvane {

// The application: the configuration and one service per slot, built once and
// kept until the process ends.
struct App {
    std::unique_ptr<Config> config;
    std::vector<std::unique_ptr<ForwarderService>> forwarderServices;
    bool running = false;
    // Where ended connections are logged, made when the configuration first
    // names a log and kept from then on (reloads reopen or turn it off), so
    // that a record is never handed to a log that is going away.
    std::shared_ptr<ConnectionLog> connectionLog;
    // The log the slots use: connectionLog, or null while none is named.
    std::shared_ptr<ConnectionLog> activeLog;
};

// Builds the application from the built-in settings and the configuration file.
std::unique_ptr<App> NewApp(ChosenEngine& engine);

// Starts every enabled service in slot order and reports each step.
void StartAllServices(App& app);

// Reads the configuration file again and applies it slot by slot, touching
// only what changed; reports each step. A file that cannot be read changes
// nothing.
void ReloadAllServices(App& app);

}  // namespace mirvane
