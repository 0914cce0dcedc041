#include "config/config_file.hpp"

#include <cstdint>
#include <string>
#include <thread>

#include "config/config_parser.hpp"
#include "config/file_io.hpp"
#include "platform/error_text.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"

namespace mirvane {
namespace {

// How long a file must have been left alone before a reload takes it, and
// the pause before it reads one again. A writer that pauses between two
// writes leaves a cut file that does not change while it is read; and file
// times step more coarsely than the nanoseconds they show (on Linux by a
// scheduler tick, up to 10 ms), so a write just after a read may even keep
// the time the read saw.
constexpr std::chrono::milliseconds kSettle{100};

// Whether the file was written less than kSettle ago, by this machine's
// clock (a time ahead of it by as much counts too).
bool changedLately(const FileStamp& stamp) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::int64_t settle = std::chrono::nanoseconds(kSettle).count();
    return now - stamp.modified < settle && stamp.modified - now < settle;
}

}  // namespace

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

std::optional<ConfigSnapshot> rereadConfig(const StampedFileReader& read) {
    const auto giveUp = std::chrono::steady_clock::now() + kSettleLimit;
    bool emptyBefore = false;
    for (;;) {
        ConfigParser parser;
        std::uint64_t bytes = 0;
        bool stopped = false;
        auto feedParser = [&](std::string_view chunk) {
            bytes += chunk.size();
            stopped = !parser.feed(chunk);
            return !stopped;
        };
        FileStamp before;
        FileStamp after;
        const std::error_code readError = read(kConfigFileName, feedParser, before, after);
        if (readError) {
            logMessage("读取配置时出错: " + errorText(readError));
            return std::nullopt;
        }
        // Read to its end (or to a line that stops the parser), unchanged
        // meanwhile and not written to lately. A file just truncated shows
        // its new size before its new time, so an empty one counts only when
        // it is still empty a moment later.
        const bool settled =
            before == after && (stopped || bytes == after.size) && !changedLately(after);
        const bool whole = settled && (bytes != 0 || emptyBefore);
        if (!whole) {
            emptyBefore = settled;
            // A stop asked for meanwhile is not kept waiting for the file.
            if (stopRequested()) return std::nullopt;
            if (std::chrono::steady_clock::now() + kSettle > giveUp) {
                logMessage(std::string(kConfigFileName) + " 在 " +
                           std::to_string(kSettleLimit.count()) +
                           " 秒内一直在变化（可能正在写入），未能读到完整的文件。");
                return std::nullopt;
            }
            std::this_thread::sleep_for(kSettle);
            continue;
        }
        ConfigParseResult parsed = parser.finish();
        if (!parsed.error.empty()) {
            logMessage("读取配置时出错: " + parsed.error);
            return std::nullopt;
        }
        // What a truncating save leaves when the disk is full: applied, it
        // would put every slot back to its built-in settings.
        if (bytes == 0) {
            logMessage(std::string(kConfigFileName) + " 为空，不予采用。");
            return std::nullopt;
        }
        ConfigSnapshot config{defaultSettings(), connectionLogPath(parsed.entries)};
        applyConfigEntries(parsed.entries, config.Settings);
        logMessage("配置已从 " + std::string(kConfigFileName) + " 加载。");
        return config;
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
