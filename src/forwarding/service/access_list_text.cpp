#include "forwarding/service/access_list_text.hpp"

#include <vector>

#include "config/config_parser.hpp"
#include "forwarding/service/ip_literal.hpp"

namespace mirvane {
namespace {

// A prefix length: decimal digits only, no sign, no leading zero.
std::optional<unsigned> parsePrefixLength(std::string_view text, unsigned most) {
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > most) return std::nullopt;
    return value;
}

std::optional<AccessList::Prefix> parseEntry(std::string_view entry) {
    const std::size_t slash = entry.find('/');
    const std::string_view literal = entry.substr(0, slash);
    if (!isIpLiteral(literal)) return std::nullopt;
    std::error_code error;
    const asio::ip::address address = asio::ip::make_address(std::string(literal), error);
    if (error) return std::nullopt;
    const unsigned bits = address.is_v4() ? 32 : 128;
    std::optional<unsigned> length = bits;
    if (slash != std::string_view::npos) length = parsePrefixLength(entry.substr(slash + 1), bits);
    if (!length) return std::nullopt;
    return AccessList::prefixOf(address, *length);
}

}  // namespace

std::optional<AccessList> parseAccessList(std::string_view text, std::string& badEntry) {
    std::vector<AccessList::Prefix> prefixes;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view entry = trimUnicodeSpace(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (entry.empty()) continue;
        std::optional<AccessList::Prefix> prefix = parseEntry(entry);
        if (!prefix) {
            badEntry = std::string(entry);
            return std::nullopt;
        }
        prefixes.push_back(*prefix);
    }
    return AccessList(std::move(prefixes));
}

}  // namespace mirvane
