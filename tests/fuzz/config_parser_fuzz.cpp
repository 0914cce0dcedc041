// Fuzzes the configuration reader: reading whole and in random pieces agree,
// no entry outlives the line limit, values obey their parsing rules, and the
// settings a text yields survive being written out and read back unchanged.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config_parser.hpp"
#include "config/settings.hpp"

namespace {

using namespace mirvane;

// Stops the run with a crash report when an invariant breaks.
void require(bool condition) {
    if (!condition) __builtin_trap();
}

// Feeds the text in pieces whose sizes follow from the seed: mostly small,
// sometimes large, so line and chunk boundaries fall everywhere.
ConfigParseResult parseInPieces(std::string_view text, std::uint64_t seed) {
    ConfigParser parser;
    while (!text.empty()) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        std::uint64_t draw = seed >> 33;
        std::size_t limit = draw % 4 == 0 ? 70000 : 17;
        std::size_t n = 1 + static_cast<std::size_t>((draw >> 2) % limit);
        if (n > text.size()) n = text.size();
        parser.feed(text.substr(0, n));
        text.remove_prefix(n);
    }
    return parser.finish();
}

// The longest line, line feed not counted; a last line without one counts too.
std::size_t longestLine(std::string_view text) {
    std::size_t longest = 0;
    for (;;) {
        std::size_t lineFeed = text.find('\n');
        longest = std::max(longest, text.substr(0, lineFeed).size());
        if (lineFeed == std::string_view::npos) return longest;
        text.remove_prefix(lineFeed + 1);
    }
}

// An optional sign and digits within signed 64 bits, decided independently.
bool isDecimalInt64(const std::string& value, std::int64_t& parsed) {
    std::size_t digitsAt = !value.empty() && (value[0] == '+' || value[0] == '-') ? 1 : 0;
    if (value.size() == digitsAt) return false;
    for (std::size_t i = digitsAt; i < value.size(); ++i)
        if (value[i] < '0' || value[i] > '9') return false;
    errno = 0;
    parsed = std::strtoll(value.c_str(), nullptr, 10);
    return errno != ERANGE;
}

bool isTrueInAnyCase(const std::string& value) {
    if (value.size() != 4) return false;
    std::string lower;
    for (char c : value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return lower == "true";
}

void checkEntries(const ConfigParseResult& result) {
    for (const auto& [key, value] : result.entries) {
        require(key.rfind("forwarder", 0) == 0);
        require(key.size() + 1 + value.size() <= kMaxConfigLineBytes);
        require(value.find('\n') == std::string::npos);
        require(trimUnicodeSpace(value) == value);
    }
}

// Each field that an entry sets holds exactly what the entry says.
void checkApplied(const ConfigParseResult& result, const std::array<ForwarderSetting, 4>& applied) {
    const auto defaults = defaultSettings();
    for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
        const std::string prefix = "forwarder" + std::to_string(slot) + "_";
        auto value = [&](const char* field) -> const std::string* {
            auto found = result.entries.find(prefix + field);
            return found == result.entries.end() ? nullptr : &found->second;
        };
        std::int64_t port = 0;
        const std::string* listen = value("listen_port");
        require(applied[slot].ListenPort ==
                (listen && isDecimalInt64(*listen, port) ? port : defaults[slot].ListenPort));
        const std::string* target = value("target_port");
        require(applied[slot].TargetPort ==
                (target && isDecimalInt64(*target, port) ? port : defaults[slot].TargetPort));
        const std::string* ip = value("target_ip");
        require(applied[slot].TargetIP == (ip ? *ip : defaults[slot].TargetIP));
        const std::string* enabled = value("enabled");
        require(applied[slot].Enabled ==
                (enabled ? isTrueInAnyCase(*enabled) : defaults[slot].Enabled));
        require(applied[slot].ID == defaults[slot].ID &&
                applied[slot].Label == defaults[slot].Label);
    }
}

bool sameSettings(const std::array<ForwarderSetting, 4>& a,
                  const std::array<ForwarderSetting, 4>& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].ListenPort != b[i].ListenPort || a[i].TargetIP != b[i].TargetIP ||
            a[i].TargetPort != b[i].TargetPort || a[i].Enabled != b[i].Enabled)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ConfigParseResult whole = parseConfigText(text);
    const ConfigParseResult pieces = parseInPieces(text, size * 0x9E3779B97F4A7C15ull + 1);
    require(whole.entries == pieces.entries && whole.error == pieces.error);
    require(whole.error.empty() == (longestLine(text) <= kMaxConfigLineBytes));
    checkEntries(whole);

    std::array<ForwarderSetting, 4> settings = defaultSettings();
    applyConfigEntries(whole.entries, settings);
    checkApplied(whole, settings);

    // Written out as on a first run and read back, the settings are the same.
    const std::string rendered = renderConfigText(settings);
    const ConfigParseResult reread = parseConfigText(rendered);
    require(reread.error.empty() && reread.entries.size() == 4 * kSlotCount);
    std::array<ForwarderSetting, 4> again = defaultSettings();
    applyConfigEntries(reread.entries, again);
    require(sameSettings(settings, again));
    require(renderConfigText(again) == rendered);
    return 0;
}
