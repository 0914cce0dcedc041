#include "forwarding/service/ip_literal.hpp"

#include <gtest/gtest.h>

namespace mirvane {
namespace {

TEST(IpLiteral, AcceptsStrictIpv4AndIpv6Literals) {
    const char* valid[] = {
        "127.0.0.1",
        "0.0.0.0",
        "255.255.255.255",
        "10.0.0.5",
        "1.2.3.4",
        "::1",
        "::",
        "fe80::1",
        "FE80::ABCD",
        "::ffff:10.0.0.1",
        "::ffff:127.0.0.1",
        "2001:db8:0:0:0:0:0:1",
        "2001:0db8:85a3:0000:0000:8a2e:0370:7334",
        "1::",
        "1:2:3:4:5:6:7::",
        "::2:3:4:5:6:7:8",
        "1:2:3:4:5:6:1.2.3.4",
        "64:ff9b::192.0.2.33",
    };
    for (const char* text : valid) EXPECT_TRUE(isIpLiteral(text)) << text;
}

TEST(IpLiteral, RejectsHostNamesLeadingZerosZonesBracketsAndBlanks) {
    const char* invalid[] = {
        "",
        "localhost",
        "127.0.0.01",
        "127.1",
        "127.0.0",
        "127.0.0.1.1",
        "256.0.0.1",
        "1.2.3.-4",
        "01.2.3.4",
        "1.2.3.4 ",
        " 1.2.3.4",
        "[::1]",
        "fe80::1%eth0",
        "::1%1",
        "10.0.0.5 # note",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7",
        ":::1",
        "1:::2",
        "1::2::3",
        ":1::",
        "::1:",
        "1:2:3:4:5:6:7:8::",
        "12345::1",
        "g::1",
        "::ffff:1.2.3.04",
        "1.2.3.4::",
        "::1.2.3.4:5",
        "1:2:3:4:5:6:7:1.2.3.4",
        "0x7f.0.0.1",
        "1.2.3.4\n",
        "١٢٧.0.0.1",
    };
    for (const char* text : invalid) EXPECT_FALSE(isIpLiteral(text)) << text;
}

TEST(IpLiteral, LinkLocalIsTheIpv6RangeFe80SlashTenOnly) {
    struct Case {
        const char* text;
        bool linkLocal;
    };
    const Case cases[] = {
        {"fe80::1", true},
        {"FE80::ABCD", true},
        {"fe80:0:0:0:0:0:0:1", true},
        {"febf::1", true},
        {"fe80::192.0.2.1", true},
        {"fec0::1", false},
        {"fe7f::1", false},
        {"fe8::1", false},
        {"::fe80:1", false},
        {"::ffff:169.254.0.1", false},
        {"169.254.0.1", false},
        {"::1", false},
        {"::", false},
        {"2001:db8::1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isLinkLocalIpv6(c.text), c.linkLocal) << c.text;
}

}  // namespace
}  // namespace mirvane
