/*
 * Checks how listen addresses and CIDR ranges are read from text and how endpoints are written
 * back as text. Parsing comes in pairs: one function gives an optional value and its partner gives
 * the fault as text, and the two must agree on each input tried, so a value is there exactly when
 * the fault is empty. Containment runs as a parameterised table, where a range is parsed first and
 * then asked about one address.
 */
#include "wire/Address.h"

#include <gtest/gtest.h>

namespace quorvel::server {
namespace {

// Port 0 and port 65535 are both accepted, so they mark the two ends of the valid range.
TEST(ParseListen, TakesIpv4AndBracketedIpv6) {
    const auto v4 = ParseListen("127.0.0.1:5000");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->address().to_string(), "127.0.0.1");
    EXPECT_EQ(v4->port(), 5000);
    const auto v6 = ParseListen("[::1]:0");
    ASSERT_TRUE(v6);
    EXPECT_TRUE(v6->address().is_v6());
    EXPECT_EQ(v6->port(), 0);
    EXPECT_EQ(ParseListen("[::]:65535")->port(), 65535);
    // Near misses, each off by one detail: a port one past the end, a sign, a blank, a letter
    // after the digits, a host name, or brackets that are missing or on the wrong family. Without
    // brackets, "::1:5000" can't show where the address ends and the port starts.
    for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1",
                            "127.0.0.1:5x", "localhost:5000", "::1:5000", "[127.0.0.1]:5",
                            "[::1]5000", "1.2.3:80", "127.0.0.1: 80"}) {
        EXPECT_FALSE(ParseListen(bad)) << bad;
    }
}

TEST(EndpointText, ShowsPeersAndUnmapsIpv4) {
    using asio::ip::make_address;
    using asio::ip::tcp;
    EXPECT_EQ(EndpointText(tcp::endpoint(make_address("10.1.2.3"), 80)), "10.1.2.3:80");
    EXPECT_EQ(EndpointText(tcp::endpoint(make_address("::1"), 80)), "[::1]:80");
    // An IPv4 peer on a dual-stack socket appears as ::ffff:a.b.c.d; it must print like the plain
    // IPv4 peer, without brackets.
    EXPECT_EQ(EndpointText(tcp::endpoint(make_address("::ffff:10.1.2.3"), 80)), "10.1.2.3:80");
}

struct CidrCase {
    const char* range;
    const char* address;
    bool contained;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CidrCase.
void PrintTo(const CidrCase& c, std::ostream* os) { *os << c.range << " " << c.address; }

class CidrTable : public ::testing::TestWithParam<CidrCase> {};

TEST_P(CidrTable, ContainsExactlyItsAddresses) {
    const auto range = Cidr::Parse(GetParam().range);
    // Stops here on a failed parse, because the next step dereferences the range.
    ASSERT_TRUE(range) << GetParam().range;
    EXPECT_EQ(range->Contains(asio::ip::make_address(GetParam().address)), GetParam().contained)
        << GetParam().range << " " << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CidrTable,
    ::testing::Values(
        CidrCase{"192.168.1.0/24", "192.168.1.255", true},
        CidrCase{"192.168.1.0/24", "192.168.2.0", false},
        CidrCase{"10.0.0.0/8", "10.255.0.1", true}, CidrCase{"10.0.0.0/8", "11.0.0.1", false},
        CidrCase{"127.0.0.2/31", "127.0.0.3", true}, CidrCase{"127.0.0.2/31", "127.0.0.1", false},
        CidrCase{"127.0.0.1", "127.0.0.1", true}, CidrCase{"127.0.0.1", "127.0.0.2", false},
        CidrCase{"0.0.0.0/0", "203.0.113.9", true}, CidrCase{"0.0.0.0/0", "::1", false},
        CidrCase{"10.0.0.0/8", "::ffff:10.9.9.9", true}, CidrCase{"::1", "127.0.0.1", false},
        CidrCase{"fd00::/8", "fd12:3456::1", true}, CidrCase{"fd00::/8", "fe80::1", false},
        CidrCase{"2001:db8::/33", "2001:db8:7fff::1", true},
        CidrCase{"2001:db8::/33", "2001:db8:8000::1", false}, CidrCase{"::1", "::1", true}));

TEST(Cidr, RefusesMalformedRanges) {
    for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0/8",
                            "host/8", "10.0.0.0/8/8", "10.0.0.0/-1"}) {
        EXPECT_FALSE(Cidr::Parse(bad)) << bad;
    }
}

// Each refused value says what is wrong with it; what ParseListen takes has no fault.
TEST(ListenFault, SaysWhatIsWrong) {
    const std::pair<const char*, const char*> cases[] = {
        {"1.2.3.4:99999", "port must be 0..65535"},
        {"127.0.0.1:65536", "port must be 0..65535"},
        {"127.0.0.1:5x", "port '5x' is not a number"},
        {"127.0.0.1:", "port '' is not a number"},
        {"127.0.0.1: 80", "port ' 80' is not a number"},
        {"127.0.0.1", "no port: ADDR:PORT or [ADDR]:PORT"},
        {"localhost:5000", "'localhost' is not a numeric IP address (no names)"},
        {"1.2.3:80", "'1.2.3' is not a numeric IP address (no names)"},
        {"::1:5000", "an IPv6 address needs brackets: [ADDR]:PORT"},
        {"[127.0.0.1]:5", "an IPv4 address takes no brackets"},
        {"[::1]5000", "an IPv6 address is written [ADDR]:PORT"},
        {"127.0.0.1:5000", ""},
        {"[::]:0", ""},
    };
    for (const auto& [text, fault] : cases) {
        EXPECT_EQ(ListenFault(text), fault) << text;
        // Ties both functions together: a text with a fault must not parse, and one without must.
        EXPECT_EQ(ParseListen(text).has_value(), std::string(fault).empty()) << text;
    }
}

TEST(CidrFault, SaysWhatIsWrong) {
    // The text after the first slash is taken whole, hence '8/8'. A minus sign makes "-1" not a
    // number rather than a number out of range.
    const std::pair<const char*, const char*> cases[] = {
        {"10.0.0.0/33", "prefix length must be 0..32 for IPv4"},
        {"::/129", "prefix length must be 0..128 for IPv6"},
        {"10.0.0.0/", "prefix length '' is not a number"},
        {"10.0.0.0/-1", "prefix length '-1' is not a number"},
        {"10.0.0.0/8/8", "prefix length '8/8' is not a number"},
        {"host/8", "'host' is not a numeric IP address"},
        {"10.0.0/8", "'10.0.0' is not a numeric IP address"},
        {"192.168.1.0/24", ""},
        {"fd00::1", ""},
    };
    for (const auto& [text, fault] : cases) {
        EXPECT_EQ(Cidr::Fault(text), fault) << text;
        EXPECT_EQ(Cidr::Parse(text).has_value(), std::string(fault).empty()) << text;
    }
}

}  // namespace
}  // namespace quorvel::server
