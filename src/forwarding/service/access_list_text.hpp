#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "forwarding/shared/access_list.hpp"

namespace mirvane {

// Reads an allow list: IPv4 and IPv6 address literals, each optionally with
// a prefix length (/0 to /32, /0 to /128), separated by commas, blanks around
// each allowed. Bits past a prefix are ignored. An empty text, or one of
// commas and blanks only, admits everyone. The first entry that is not an
// address or prefix makes the whole list invalid: nullopt, with the entry in
// badEntry. A list is never partly applied: a typo must not open a slot wider
// than meant, nor shut out everyone else.
std::optional<AccessList> parseAccessList(std::string_view text, std::string& badEntry);

}  // namespace mirvane
