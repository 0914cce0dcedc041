#include "forwarding/service/access_list_text.hpp"

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

namespace mirvane {
namespace {

asio::ip::address addressOf(const std::string& text) {
    return asio::ip::make_address(text);
}

TEST(AccessListText, AdmitsExactlyTheClientsItsPrefixesCover) {
    struct Case {
        std::string list;
        std::string client;
        bool admitted;
    };
    const Case cases[] = {
        // IPv4 addresses and prefixes, edges included.
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"192.168.5.0/24", "192.168.5.0", true},
        {"192.168.5.0/24", "192.168.5.255", true},
        {"192.168.5.0/24", "192.168.6.0", false},
        {"192.168.5.0/24", "192.168.4.255", false},
        {"192.168.5.77/24", "192.168.5.1", true},
        {"10.0.0.1/32", "10.0.0.1", true},
        {"10.0.0.1/32", "10.0.0.2", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"10.0.0.0/9", "10.127.255.255", true},
        {"10.0.0.0/9", "10.128.0.0", false},
        // IPv6 addresses and prefixes.
        {"2001:db8::5", "2001:db8::5", true},
        {"2001:db8::5", "2001:db8::6", false},
        {"2001:db8:1:2::/64", "2001:db8:1:2::", true},
        {"2001:db8:1:2::/64", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::/64", "2001:db8:1:3::", false},
        {"2001:db8:1:2::/64", "2001:db8:1:1:ffff:ffff:ffff:ffff", false},
        {"::1/128", "::1", true},
        {"::1/128", "::2", false},
        {"::/0", "2001:db8::1", true},
        // An IPv4 client reaches the dual-stack listener as ::ffff:a.b.c.d.
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"10.0.0.0/8", "::ffff:10.200.0.1", true},
        {"10.0.0.0/8", "::ffff:11.0.0.1", false},
        {"::ffff:127.0.0.1", "127.0.0.1", true},
        {"::ffff:10.0.0.0/104", "10.9.9.9", true},
        {"::ffff:10.0.0.0/104", "11.0.0.0", false},
        // An IPv4 list never admits an IPv6 client, not even everything IPv4.
        {"127.0.0.1", "::1", false},
        {"0.0.0.0/0", "::1", false},
        {"0.0.0.0/0", "2001:db8::1", false},
        // Empty lists admit everyone; blanks and empty entries are skipped.
        {"", "10.0.0.1", true},
        {"", "::1", true},
        {" , ,  ", "203.0.113.9", true},
        {" 10.0.0.1 ,, 2001:db8::1 ,", "2001:db8::1", true},
        {" 10.0.0.1 ,, 2001:db8::1 ,", "10.0.0.1", true},
        {" 10.0.0.1 ,, 2001:db8::1 ,", "10.0.0.2", false},
    };
    for (const Case& c : cases) {
        std::string badEntry;
        const std::optional<AccessList> list = parseAccessList(c.list, badEntry);
        ASSERT_TRUE(list) << "'" << c.list << "' refused for " << badEntry;
        EXPECT_EQ(list->admits(addressOf(c.client)), c.admitted)
            << "'" << c.list << "' for " << c.client;
    }
}

TEST(AccessListText, AnyEntryThatIsNotAnAddressOrPrefixRefusesTheWholeListNamingIt) {
    struct Case {
        std::string list;
        std::string badEntry;
    };
    const Case cases[] = {
        {"localhost", "localhost"},
        {"10.0.0.1, example.com", "example.com"},
        {"10.0.0.0/33", "10.0.0.0/33"},
        {"::1/129", "::1/129"},
        {"/8", "/8"},
        {"10.0.0.1/", "10.0.0.1/"},
        {"10.0.0.01", "10.0.0.01"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"10.0.0.0/08", "10.0.0.0/08"},
        {"1.2.3", "1.2.3"},
        {"10.0.0.0/-1", "10.0.0.0/-1"},
        {"10.0.0.0/+8", "10.0.0.0/+8"},
        {"10.0.0.0/8/8", "10.0.0.0/8/8"},
        {"[::1]", "[::1]"},
        {"10.0.0.0 /8", "10.0.0.0 /8"},
        // The first bad entry, without the blanks around it.
        {" 10.0.0.1 ,  1.2.3 , 10.0.0.0/33", "1.2.3"},
    };
    for (const Case& c : cases) {
        std::string badEntry;
        EXPECT_FALSE(parseAccessList(c.list, badEntry)) << "'" << c.list << "'";
        EXPECT_EQ(badEntry, c.badEntry) << "'" << c.list << "'";
    }
}

}  // namespace
}  // namespace mirvane
