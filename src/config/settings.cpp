#include "config/settings.hpp"

namespace mirvane {

std::array<ForwarderSetting, kSlotCount> defaultSettings() {
    return {{
        {0, "转发器 1", 10004, "127.0.0.1", 11004, true, ""},
        {1, "转发器 2", 10005, "127.0.0.1", 11005, false, ""},
        {2, "转发器 3", 10006, "127.0.0.1", 11006, false, ""},
        {3, "转发器 4", 10007, "127.0.0.1", 11007, false, ""},
    }};
}

std::unique_ptr<Config> NewConfig() {
    auto config = std::make_unique<Config>();
    config->Settings = defaultSettings();
    return config;
}

}  // namespace mirvane
