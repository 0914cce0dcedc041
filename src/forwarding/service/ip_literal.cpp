#include "forwarding/service/ip_literal.hpp"

namespace mirvane {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isIpv4Field(std::string_view field) {
    if (field.empty() || field.size() > 3) return false;
    if (field.size() > 1 && field.front() == '0') return false;
    int value = 0;
    for (char c : field) {
        if (!isDigit(c)) return false;
        value = value * 10 + (c - '0');
    }
    return value <= 255;
}

bool isIpv4Literal(std::string_view text) {
    int fields = 0;
    for (;;) {
        std::size_t dot = text.find('.');
        if (!isIpv4Field(text.substr(0, dot))) return false;
        ++fields;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return fields == 4;
}

bool isHexGroup(std::string_view group) {
    if (group.empty() || group.size() > 4) return false;
    for (char c : group)
        if (!isHexDigit(c)) return false;
    return true;
}

// Counts the 16-bit groups of a colon-separated run; an IPv4 literal, allowed
// only at the very end of the address, counts as two. False when malformed.
bool countGroups(std::string_view run, bool mayEndWithIpv4, int& groups) {
    groups = 0;
    if (run.empty()) return true;
    for (;;) {
        std::size_t colon = run.find(':');
        std::string_view piece = run.substr(0, colon);
        bool last = colon == std::string_view::npos;
        if (last && mayEndWithIpv4 && piece.find('.') != std::string_view::npos) {
            if (!isIpv4Literal(piece)) return false;
            groups += 2;
        } else if (isHexGroup(piece)) {
            groups += 1;
        } else {
            return false;
        }
        if (last) return true;
        run.remove_prefix(colon + 1);
    }
}

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

bool isIpv6Literal(std::string_view text) {
    std::size_t ellipsis = text.find("::");
    int head = 0;
    int tail = 0;
    if (ellipsis == std::string_view::npos) return countGroups(text, true, head) && head == 8;
    if (text.find("::", ellipsis + 1) != std::string_view::npos) return false;
    // "::" stands for at least one zero group.
    return countGroups(text.substr(0, ellipsis), false, head) &&
           countGroups(text.substr(ellipsis + 2), true, tail) && head + tail <= 7;
}

}  // namespace

bool isIpLiteral(std::string_view text) {
    if (text.find(':') != std::string_view::npos) return isIpv6Literal(text);
    return isIpv4Literal(text);
}

bool isLinkLocalIpv6(std::string_view literal) {
    std::size_t colon = literal.find(':');
    if (colon == std::string_view::npos) return false;
    // Only the first group decides; one left out by a leading "::" is zero.
    std::string_view first = literal.substr(0, colon);
    if (!isHexGroup(first)) return false;
    int value = 0;
    for (char c : first) value = value * 16 + hexValue(c);
    return (value & 0xffc0) == 0xfe80;
}

}  // namespace mirvane
