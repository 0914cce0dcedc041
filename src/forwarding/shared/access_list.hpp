#pragma once

#include <array>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <vector>

namespace mirvane {

// The client addresses a slot admits: a list of address prefixes, or
// everyone when the list is empty. IPv4 prefixes are kept as IPv4-mapped
// IPv6 ones, so an IPv4 client seen through the dual-stack listener as
// ::ffff:a.b.c.d matches them, and so does one accepted on an IPv4 listener.
class AccessList {
  public:
    struct Prefix {
        std::array<std::uint8_t, 16> bytes{};
        // Leading bits that must match, 0 to 128.
        unsigned length = 128;
    };

    AccessList() = default;
    explicit AccessList(std::vector<Prefix> prefixes) : prefixes_(std::move(prefixes)) {}

    // The prefix an address (with prefixLength counted in its own family's
    // bits) stands for, its bits past the prefix cleared.
    static Prefix prefixOf(const asio::ip::address& address, unsigned prefixLength);

    bool admitsEveryone() const { return prefixes_.empty(); }
    bool admits(const asio::ip::address& client) const;

    friend bool operator==(const AccessList&, const AccessList&) = default;

  private:
    std::vector<Prefix> prefixes_;

    friend bool operator==(const Prefix& a, const Prefix& b) {
        return a.bytes == b.bytes && a.length == b.length;
    }
};

}  // namespace mirvane
