#include "config/config_parser.hpp"

#include <charconv>

namespace mirvane {
namespace {

// Unicode white space, UTF-8 encoded: the ASCII controls and blank, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr std::string_view kSpaces[] = {
    " ",
    "\t",
    "\n",
    "\v",
    "\f",
    "\r",
    "\xC2\x85",
    "\xC2\xA0",
    "\xE1\x9A\x80",
    "\xE2\x80\x80",
    "\xE2\x80\x81",
    "\xE2\x80\x82",
    "\xE2\x80\x83",
    "\xE2\x80\x84",
    "\xE2\x80\x85",
    "\xE2\x80\x86",
    "\xE2\x80\x87",
    "\xE2\x80\x88",
    "\xE2\x80\x89",
    "\xE2\x80\x8A",
    "\xE2\x80\xA8",
    "\xE2\x80\xA9",
    "\xE2\x80\xAF",
    "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::size_t leadingSpaceLength(std::string_view text) {
    for (std::string_view space : kSpaces)
        if (text.starts_with(space)) return space.size();
    return 0;
}

std::size_t trailingSpaceLength(std::string_view text) {
    for (std::string_view space : kSpaces)
        if (text.ends_with(space)) return space.size();
    return 0;
}

std::string slotKey(std::size_t slot, std::string_view field) {
    return "forwarder" + std::to_string(slot) + "_" + std::string(field);
}

constexpr std::string_view kConnectionLogKey = "connection_log";

bool isKnownKey(std::string_view key) {
    if (key == kConnectionLogKey) return true;
    constexpr std::string_view kFields[] = {"listen_port", "target_ip", "target_port", "enabled",
                                            "allow"};
    for (std::size_t slot = 0; slot < kSlotCount; ++slot)
        for (std::string_view field : kFields)
            if (key == slotKey(slot, field)) return true;
    return false;
}

// True for "true" in any letter case. Plain ASCII folding is exact here: no
// non-ASCII character lower-cases to one of the letters t, r, u or e.
bool isTrueWord(std::string_view value) {
    constexpr std::string_view kTrue = "true";
    if (value.size() != kTrue.size()) return false;
    for (std::size_t i = 0; i < kTrue.size(); ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kTrue[i]) return false;
    }
    return true;
}

const std::string* findEntry(const std::map<std::string, std::string, std::less<>>& entries,
                             const std::string& key) {
    auto found = entries.find(key);
    return found == entries.end() ? nullptr : &found->second;
}

void applyPort(const std::string* value, std::int64_t& field) {
    std::int64_t parsed = 0;
    if (value != nullptr && parseDecimalInt64(*value, parsed)) field = parsed;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view text) {
    while (std::size_t n = leadingSpaceLength(text)) text.remove_prefix(n);
    while (std::size_t n = trailingSpaceLength(text)) text.remove_suffix(n);
    return text;
}

bool parseDecimalInt64(std::string_view text, std::int64_t& value) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty()) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    // from_chars takes a leading '-' but not a '+', so parse the sign-less digits for '+'.
    std::string_view number = text.front() == '+' ? digits : text;
    std::int64_t parsed = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), parsed);
    if (ec != std::errc() || end != number.data() + number.size()) return false;
    value = parsed;
    return true;
}

bool ConfigParser::feed(std::string_view chunk) {
    while (result_.error.empty() && !chunk.empty()) {
        std::size_t lineFeed = chunk.find('\n');
        std::string_view piece = chunk.substr(0, lineFeed);
        if (pending_.size() + piece.size() > kMaxConfigLineBytes) {
            result_.error = "第 " + std::to_string(lineNumber_ + 1) + " 行超过 " +
                            std::to_string(kMaxConfigLineBytes) + " 字节";
            pending_.clear();
            break;
        }
        if (lineFeed == std::string_view::npos) {
            pending_.append(piece);
            break;
        }
        if (pending_.empty()) {
            takeLine(piece);
        } else {
            pending_.append(piece);
            takeLine(pending_);
            pending_.clear();
        }
        chunk.remove_prefix(lineFeed + 1);
    }
    return result_.error.empty();
}

ConfigParseResult ConfigParser::finish() {
    if (result_.error.empty() && !pending_.empty()) takeLine(pending_);
    pending_.clear();
    return std::move(result_);
}

ConfigParseResult ConfigParser::finishAfterReadError(std::string error) {
    pending_.clear();
    result_.error = std::move(error);
    return std::move(result_);
}

void ConfigParser::takeLine(std::string_view line) {
    ++lineNumber_;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trimUnicodeSpace(line);
    if (line.empty() || line.front() == '#') return;
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return;
    std::string_view key = trimUnicodeSpace(line.substr(0, equals));
    if (!isKnownKey(key)) return;
    result_.entries.insert_or_assign(std::string(key),
                                     std::string(trimUnicodeSpace(line.substr(equals + 1))));
}

ConfigParseResult parseConfigText(std::string_view text) {
    ConfigParser parser;
    parser.feed(text);
    return parser.finish();
}

void applyConfigEntries(const std::map<std::string, std::string, std::less<>>& entries,
                        std::array<ForwarderSetting, kSlotCount>& settings) {
    for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
        ForwarderSetting& setting = settings[slot];
        applyPort(findEntry(entries, slotKey(slot, "listen_port")), setting.ListenPort);
        if (const std::string* ip = findEntry(entries, slotKey(slot, "target_ip")))
            setting.TargetIP = *ip;
        applyPort(findEntry(entries, slotKey(slot, "target_port")), setting.TargetPort);
        if (const std::string* enabled = findEntry(entries, slotKey(slot, "enabled")))
            setting.Enabled = isTrueWord(*enabled);
        if (const std::string* allow = findEntry(entries, slotKey(slot, "allow")))
            setting.AllowList = *allow;
    }
}

std::string connectionLogPath(const std::map<std::string, std::string, std::less<>>& entries) {
    const auto found = entries.find(kConnectionLogKey);
    return found == entries.end() ? std::string() : found->second;
}

std::string renderConfigText(const std::array<ForwarderSetting, kSlotCount>& settings) {
    const std::string rule = "# " + std::string(34, '=') + "\n";
    std::string text = rule + "# 端口转发配置 (X从0开始计数)\n" + rule;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const ForwarderSetting& s = settings[i];
        const std::string n = std::to_string(i);
        if (i > 0) text += "\n";
        text += "# 转发器 " + std::to_string(i + 1) + " (对应代码中的 forwarder" + n + ")\n";
        text += "forwarder" + n + "_listen_port=" + std::to_string(s.ListenPort) + "\n";
        text += "forwarder" + n + "_target_ip=" + s.TargetIP + "\n";
        text += "forwarder" + n + "_target_port=" + std::to_string(s.TargetPort) + "\n";
        text += "forwarder" + n + "_enabled=" + (s.Enabled ? "true" : "false") + "\n";
    }
    return text;
}

}  // namespace mirvane
