#include "Address.h"

#include <gtest/gtest.h>

namespace quorvel::server {
namespace {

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
    EXPECT_EQ(EndpointText(tcp::endpoint(make_address("::ffff:10.1.2.3"), 80)), "10.1.2.3:80");
}

struct CidrCase {
    const char* range;
    const char* address;
    bool contained;
};

void PrintTo(const CidrCase& c, std::ostream* os) { *os << c.range << " " << c.address; }

class CidrTable : public ::testing::TestWithParam<CidrCase> {};

TEST_P(CidrTable, ContainsExactlyItsAddresses) {
    const auto range = Cidr::Parse(GetParam().range);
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

}  // namespace
}  // namespace quorvel::server
