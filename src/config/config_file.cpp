#include "config/config_file.hpp"

#include <string>

#include "config/config_parser.hpp"
#include "config/file_io.hpp"
#include "platform/error_text.hpp"
#include "platform/log.hpp"

namespace mirvane {

void LoadConfig(Config& config) {
    std::lock_guard<std::mutex> lock(config.mu);
    ConfigParser parser;
    auto feedParser = [&parser](std::string_view chunk) { return parser.feed(chunk); };
    std::error_code readError = streamFile(kConfigFileName, feedParser);
    if (isMissingFile(readError)) {
        logMessage(std::string(kConfigFileName) + " 未找到。正在创建并使用默认设置。");
        SaveConfigInternal(config);
        return;
    }
    // An existing file that cannot be read is reported and left alone: rewriting
    // it from the defaults would destroy the operator's settings.
    ConfigParseResult parsed = parser.finish();
    applyConfigEntries(parsed.entries, config.Settings);
    std::string error = readError ? errorText(readError) : parsed.error;
    if (!error.empty()) {
        logMessage("读取配置时出错: " + error);
    } else {
        logMessage("配置已从 " + std::string(kConfigFileName) + " 加载。");
    }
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
