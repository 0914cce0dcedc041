#pragma once

#include <string_view>

namespace mirvane {

// True when the whole text is a strict IPv4 literal (four fields 0..255, no
// leading zeros) or an IPv6 literal (eight groups of 1..4 hex digits, at most
// one "::", optionally ending in an IPv4 literal). Zones, brackets, blanks and
// host names are rejected.
bool isIpLiteral(std::string_view text);

// True when an IP literal is an IPv6 link-local address (fe80::/10). Such an
// address names a host only together with the interface it is reached on (its
// zone), which a literal here cannot carry, so nothing can connect to it.
bool isLinkLocalIpv6(std::string_view literal);

}  // namespace mirvane
