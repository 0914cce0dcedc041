#include "forwarding/shared/access_list.hpp"

#include <algorithm>

namespace mirvane {
namespace {

constexpr unsigned kMappedIpv4Bits = 96;

std::array<std::uint8_t, 16> mappedBytes(const asio::ip::address& address) {
    if (address.is_v6()) return address.to_v6().to_bytes();
    return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
}

// Whether the first length bits of a and b agree.
bool leadingBitsMatch(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                      unsigned length) {
    const unsigned wholeBytes = length / 8;
    if (!std::equal(a.begin(), a.begin() + wholeBytes, b.begin())) return false;
    const unsigned restBits = length % 8;
    if (restBits == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - restBits));
    return (a[wholeBytes] & mask) == (b[wholeBytes] & mask);
}

}  // namespace

AccessList::Prefix AccessList::prefixOf(const asio::ip::address& address, unsigned prefixLength) {
    Prefix prefix;
    prefix.bytes = mappedBytes(address);
    prefix.length = std::min(address.is_v4() ? kMappedIpv4Bits + prefixLength : prefixLength, 128u);
    for (unsigned bit = prefix.length; bit < 128; ++bit)
        prefix.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    return prefix;
}

bool AccessList::admits(const asio::ip::address& client) const {
    if (prefixes_.empty()) return true;
    const std::array<std::uint8_t, 16> bytes = mappedBytes(client);
    return std::any_of(prefixes_.begin(), prefixes_.end(), [&bytes](const Prefix& prefix) {
        return leadingBitsMatch(prefix.bytes, bytes, prefix.length);
    });
}

}  // namespace mirvane
