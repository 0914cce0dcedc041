#include "config/config_file.hpp"

#include <string>

#include "config/config_parser.hpp"
#include "config/file_io.hpp"
#include "platform/error_text.hpp"
#include "platform/log.hpp"

namespace mirvane {

void LoadConfig(Config& config) {
    loadConfigWith(config, streamFile);
}

void loadConfigWith(Config& config, const ConfigFileReader& read) {
    std::lock_guard<std::mutex> lock(config.mu);
    ConfigParser parser;
    bool readAnything = false;
    auto feedParser = [&parser, &readAnything](std::string_view chunk) {
        readAnything = true;
        return parser.feed(chunk);
    };
    std::error_code readError = read(kConfigFileName, feedParser);
    if (isMissingFile(readError)) {
        logMessage(std::string(kConfigFileName) + " 未找到。正在创建并使用默认设置。");
        SaveConfigInternal(config);
        return;
    }
    // An existing file that cannot be read is reported and left alone: rewriting
    // it from the defaults would destroy the operator's settings.
    if (readError && !readAnything) {
        logMessage("读取配置时出错: " + errorText(readError));
        // Nothing of the operator's file is known, not even whether it keeps
        // the built-in slot on: no port is opened on a guess.
        for (ForwarderSetting& setting : config.Settings) setting.Enabled = false;
        return;
    }
    ConfigParseResult parsed =
        readError ? parser.finishAfterReadError(errorText(readError)) : parser.finish();
    applyConfigEntries(parsed.entries, config.Settings);
    config.ConnectionLog = connectionLogPath(parsed.entries);
    if (!parsed.error.empty()) {
        logMessage("读取配置时出错: " + parsed.error);
    } else {
        logMessage("配置已从 " + std::string(kConfigFileName) + " 加载。");
    }
}

std::optional<ConfigSnapshot> rereadConfig(const ConfigFileReader& read) {
    ConfigParser parser;
    const std::error_code readError =
        read(kConfigFileName, [&parser](std::string_view chunk) { return parser.feed(chunk); });
    ConfigParseResult parsed =
        readError ? parser.finishAfterReadError(errorText(readError)) : parser.finish();
    if (!parsed.error.empty()) {
        logMessage("读取配置时出错: " + parsed.error);
        return std::nullopt;
    }
    ConfigSnapshot config{defaultSettings(), connectionLogPath(parsed.entries)};
    applyConfigEntries(parsed.entries, config.Settings);
    logMessage("配置已从 " + std::string(kConfigFileName) + " 加载。");
    return config;
}

void SaveConfigInternal(Config& config) {
    std::error_code error = createNewFile(kConfigFileName, renderConfigText(config.Settings));
    if (error) {
        logMessage("保存配置时出错: " + errorText(error));
    } else {
        logMessage("配置已成功保存到 " + std::string(kConfigFileName));
    }
}

}  // namespace mirvane
