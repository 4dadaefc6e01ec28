/*
 * Checks the parser for the PROXY protocol header, text version 1 and binary version 2, that may
 * come ahead of a client's stream. Each table row runs three ways: the whole input in one call,
 * byte by byte through ProxyHeaderReader, and in two reads split inside the header. All three must
 * reach the same outcome, and for a valid header the stream bytes behind it must be left for the
 * next stage. Further tests fix how early a decision falls and when a first message is taken for a
 * header.
 */
#include "wire/ProxyHeader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/Address.h"

namespace quorvel::server {
namespace {

using namespace std::string_literals;

// The 12 bytes that open a version 2 header. One of them is a NUL, so the s suffix is needed to
// keep what follows it.
const std::string kSignature = "\r\n\r\n\0\r\nQUIT\n"s;
const std::string kStream = "ZERO\n\0"s + "5\0"s;  // what follows the header

// Takes ints because a braced list of char would reject constants above 127 as narrowing where
// char is signed.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out += static_cast<char>(value);
    return out;
}

// A v2 header: version/command byte, family/transport byte, then body with its length.
std::string V2(int versionCommand, int familyTransport, const std::string& body) {
    // The length is two bytes, high byte first, and counts only the body: 12 address bytes give 0,
    // 12. The signature, these two bytes and the length make a fixed part of 16 bytes.
    return kSignature + Bytes({versionCommand, familyTransport}) +
           Bytes({static_cast<int>(body.size() >> 8), static_cast<int>(body.size() & 0xff)}) + body;
}

// 192.0.2.7:40001 to 198.51.100.1:5000.
const std::string kV4Addresses = Bytes({192, 0, 2, 7, 198, 51, 100, 1, 0x9c, 0x41, 0x13, 0x88});
// 2001:db8::7:40001 to 2001:db8::1:5000.
const std::string kV6Addresses =
    Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    7,    0x20, 0x01,
           0x0d, 0xb8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x9c, 0x41, 0x13, 0x88});
// An ALPN TLV ("q"), a NOOP TLV of 3 bytes and an empty authority TLV.
const std::string kTlvs = Bytes({0x01, 0, 1, 'q', 0x04, 0, 3, 0, 0, 0, 0x02, 0, 0});

// One header with its expected outcome. The source is compared only for parsed headers and the
// fault only for errors, so the other field stays empty.
struct HeaderCase {
    const char* name;
    std::string header;  // the header's bytes; kStream follows them
    ProxyState state;
    std::string source;  // "ADDR:PORT", or empty for a header that names no client
    std::string fault;   // a part of the fault for kError
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class ProxyHeaderTable : public ::testing::TestWithParam<HeaderCase> {};

// A failed ASSERT leaves only this function; the calling test carries on with its own checks.
void ExpectOutcome(const HeaderCase& c, const ProxyResult& result) {
    ASSERT_EQ(result.state, c.state) << result.fault;
    if (c.state == ProxyState::kError) {
        // Only a part of the text is matched, so the wording around it can change without breaking
        // the table.
        EXPECT_NE(result.fault.find(c.fault), std::string::npos) << result.fault;
        return;
    }
    // The length covers the header alone, although stream bytes were passed in behind it.
    EXPECT_EQ(result.length, c.header.size());
    if (c.source.empty()) {
        // The message is built only if the expectation fails, which is when source holds an
        // endpoint to show.
        EXPECT_FALSE(result.source) << EndpointText(*result.source);
    } else {
        ASSERT_TRUE(result.source);
        EXPECT_EQ(EndpointText(*result.source), c.source);
    }
}

TEST_P(ProxyHeaderTable, WholeStreamAtOnce) {
    const HeaderCase& c = GetParam();
    ExpectOutcome(c, ParseProxyHeader(c.header + kStream));
}

// Byte by byte through the reader: no decision before the header's last byte (for a
// valid header), and the stream's bytes after it are left over, untouched.
TEST_P(ProxyHeaderTable, ByteByByte) {
    const HeaderCase& c = GetParam();
    const std::string all = c.header + kStream;
    ProxyHeaderReader reader;
    std::size_t fed = 0;
    // Stops at the first decision, so fed tells how many bytes it took. A valid header must stay
    // undecided until its final byte arrives.
    while (fed < all.size() && reader.Result().state == ProxyState::kNeedMore) {
        reader.Feed(all.substr(fed++, 1));
    }
    ExpectOutcome(c, reader.Result());
    if (c.state == ProxyState::kParsed) {
        EXPECT_EQ(fed, c.header.size()) << "decided at the header's last byte";
        // Consumed speaks of the latest Feed and not of the total: the last read was a single
        // byte, and it belonged to the header.
        EXPECT_EQ(reader.Consumed(), 1u);
    }
}

// In two reads split inside the header: the second read's rest is the stream.
TEST_P(ProxyHeaderTable, TwoReadsSplitInsideTheHeader) {
    const HeaderCase& c = GetParam();
    const std::string all = c.header + kStream;
    // Half of the header, so a valid one is always incomplete after the first read. "PROXY
    // UNKNOWN" with its CRLF has 15 bytes and is cut after 7, at "PROXY U".
    const std::size_t cut = c.header.size() / 2;
    ProxyHeaderReader reader;
    reader.Feed(all.substr(0, cut));
    // Faulty headers are left out here because some are already refused within their first half.
    if (c.state == ProxyState::kParsed) {
        ASSERT_EQ(reader.Result().state, ProxyState::kNeedMore);
    }
    const std::string second = all.substr(cut);
    // This is fed even when the first half has already failed, so an error must still stand after
    // further bytes.
    reader.Feed(second);
    ExpectOutcome(c, reader.Result());
    if (c.state == ProxyState::kParsed) {
        // Consumed is an offset into the second read, which makes it the place where the stream
        // starts there.
        EXPECT_EQ(second.substr(reader.Consumed()), kStream);
    }
}

// The 11 characters of the prefix and 96 more fill all 107 bytes in which a version 1 line has to
// end, so its CRLF comes too late.
const std::string kLongV1 = "PROXY TCP6 " + std::string(96, 'f') + "\r\n";

// UNKNOWN, LOCAL and the unspecified family parse without a source, even if addresses follow. The
// limit counts the whole version 2 header: 0x0ff1 is 4081, and with the 16 fixed bytes 4097, one
// over 4096. TLV positions also count from the header's start, so the first one after IPv4
// addresses is at 16 + 12 = 28. One TLV there announces 5 bytes and has 1, and the other ends
// within its own length field. Version 1 fields are separated by exactly one space, and ports have
// no leading zeros.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyHeaderTable,
    ::testing::Values(
        HeaderCase{"V1Tcp4", "PROXY TCP4 192.0.2.7 198.51.100.1 40001 5000\r\n",
                   ProxyState::kParsed, "192.0.2.7:40001", ""},
        HeaderCase{"V1Tcp6", "PROXY TCP6 2001:db8::7 2001:db8::1 40001 5000\r\n",
                   ProxyState::kParsed, "[2001:db8::7]:40001", ""},
        HeaderCase{"V1Unknown", "PROXY UNKNOWN\r\n", ProxyState::kParsed, "", ""},
        HeaderCase{"V1UnknownWithAddresses", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n",
                   ProxyState::kParsed, "", ""},
        HeaderCase{"V1LongestTcp6",
                   "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                   "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
                   ProxyState::kParsed, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535", ""},
        HeaderCase{"V2ProxyIpv4", V2(0x21, 0x11, kV4Addresses), ProxyState::kParsed,
                   "192.0.2.7:40001", ""},
        HeaderCase{"V2ProxyIpv6", V2(0x21, 0x21, kV6Addresses), ProxyState::kParsed,
                   "[2001:db8::7]:40001", ""},
        HeaderCase{"V2ProxyIpv4WithTlvs", V2(0x21, 0x11, kV4Addresses + kTlvs), ProxyState::kParsed,
                   "192.0.2.7:40001", ""},
        HeaderCase{"V2ProxyIpv6WithTlvs", V2(0x21, 0x21, kV6Addresses + kTlvs), ProxyState::kParsed,
                   "[2001:db8::7]:40001", ""},
        HeaderCase{"V2LocalUnspec", V2(0x20, 0x00, ""), ProxyState::kParsed, "", ""},
        HeaderCase{"V2LocalWithAddresses", V2(0x20, 0x11, kV4Addresses + kTlvs),
                   ProxyState::kParsed, "", ""},
        HeaderCase{"V2ProxyUnspecFamily", V2(0x21, 0x00, kTlvs), ProxyState::kParsed, "", ""},
        // Faults.
        HeaderCase{"NoHeader", "", ProxyState::kError, "", "no PROXY header"},
        HeaderCase{"BadV1Signature", "PROXYTCP4 1.2.3.4 5.6.7.8 1 2\r\n", ProxyState::kError, "",
                   "no PROXY header"},
        HeaderCase{"BadV2Signature", "\r\n\r\n\0\r\nQUIT\r"s + std::string(8, '\0'),
                   ProxyState::kError, "", "no PROXY header"},
        HeaderCase{"V1TooLong", kLongV1, ProxyState::kError, "", "no line end within 107"},
        HeaderCase{"V1LineEndWithoutCr", "PROXY UNKNOWN\n", ProxyState::kError, "", "CRLF"},
        HeaderCase{"V1UnknownProtocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", ProxyState::kError,
                   "", "unknown protocol 'UDP4'"},
        HeaderCase{"V1MissingPort", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", ProxyState::kError, "",
                   "needs SOURCE DESTINATION SPORT DPORT"},
        HeaderCase{"V1DoubleSpace", "PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n", ProxyState::kError, "",
                   "needs SOURCE"},
        HeaderCase{"V1ShortSourceAddress", "PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n", ProxyState::kError,
                   "", "bad source address '1.2.3'"},
        HeaderCase{"V1Ipv6OnTcp4", "PROXY TCP4 ::1 5.6.7.8 1 2\r\n", ProxyState::kError, "",
                   "bad source address '::1' for TCP4"},
        HeaderCase{"V1Ipv4OnTcp6", "PROXY TCP6 ::1 5.6.7.8 1 2\r\n", ProxyState::kError, "",
                   "bad destination address '5.6.7.8' for TCP6"},
        HeaderCase{"V1ScopedAddress", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n", ProxyState::kError, "",
                   "bad source address"},
        HeaderCase{"V1PortTooLarge", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", ProxyState::kError,
                   "", "bad source port '65536'"},
        HeaderCase{"V1PortLeadingZero", "PROXY TCP4 1.2.3.4 5.6.7.8 1 080\r\n", ProxyState::kError,
                   "", "bad destination port '080'"},
        HeaderCase{"V2Version1", V2(0x11, 0x11, kV4Addresses), ProxyState::kError, "",
                   "version 1, not 2"},
        HeaderCase{"V2UnknownCommand", V2(0x22, 0x11, kV4Addresses), ProxyState::kError, "",
                   "unknown command 2"},
        HeaderCase{"V2LengthBeyondLimit",
                   kSignature + Bytes({0x21, 0x11, 0x0f, 0xf1}) + kV4Addresses, ProxyState::kError,
                   "", "4097 bytes, over the limit of 4096"},
        HeaderCase{"V2Ipv4AddressesCut", V2(0x21, 0x11, kV4Addresses.substr(0, 11)),
                   ProxyState::kError, "", "too few for the IPv4 addresses"},
        HeaderCase{"V2Ipv6AddressesAsIpv4", V2(0x21, 0x21, kV4Addresses), ProxyState::kError, "",
                   "too few for the IPv6 addresses"},
        HeaderCase{"V2TlvPastTheEnd", V2(0x21, 0x11, kV4Addresses + Bytes({0x01, 0, 5, 'q'})),
                   ProxyState::kError, "", "TLV at byte 28 runs past"},
        HeaderCase{"V2TlvHeaderCut", V2(0x21, 0x11, kV4Addresses + Bytes({0x01, 0})),
                   ProxyState::kError, "", "TLV at byte 28 runs past"},
        HeaderCase{"V2Datagram", V2(0x21, 0x12, kV4Addresses), ProxyState::kError, "", "datagram"},
        HeaderCase{"V2Unix", V2(0x21, 0x31, std::string(216, 'u')), ProxyState::kError, "",
                   "UNIX socket"},
        HeaderCase{"V2UnknownFamily", V2(0x21, 0x41, kV4Addresses), ProxyState::kError, "",
                   "unknown address family 4"}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// A length beyond the limit is refused as soon as the fixed part is in, without
// waiting for (or holding) the bytes it announces.
TEST(ProxyHeader, OverLongV2IsRefusedFromItsFixedPart) {
    // Announces a body of 65535 bytes, none of which is supplied.
    const std::string fixed = kSignature + Bytes({0x21, 0x11, 0xff, 0xff});
    // One byte short of the fixed part, the length field is incomplete and nothing is decided yet.
    EXPECT_EQ(ParseProxyHeader(fixed.substr(0, 15)).state, ProxyState::kNeedMore);
    EXPECT_EQ(ParseProxyHeader(fixed).state, ProxyState::kError);
}

// A greeting is refused at its first byte: a direct client gets no wait.
TEST(ProxyHeader, GreetingIsRefusedAtOnce) {
    // 'Z' begins neither form of header. 'P' could still become "PROXY" and CRLF CRLF the binary
    // signature, so those two have to wait for more.
    EXPECT_EQ(ParseProxyHeader("Z").state, ProxyState::kError);
    EXPECT_EQ(ParseProxyHeader("P").state, ProxyState::kNeedMore);
    EXPECT_EQ(ParseProxyHeader("\r\n\r\n").state, ProxyState::kNeedMore);
}

// This check gives a plain yes or no on the bytes at hand, with no state for needing more.
// Beginnings that are too short, such as "PROXY" alone or a single CRLF, therefore count as no
// header.
TEST(ProxyHeader, LooksLikeAHeaderAsAFirstMessage) {
    EXPECT_TRUE(LooksLikeProxyHeader("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\nZERO\n"));
    EXPECT_TRUE(LooksLikeProxyHeader("PROXY UNKNOWN\r\n"));
    EXPECT_TRUE(LooksLikeProxyHeader("\r\n\r\n"));  // v2, up to its signature's NUL
    EXPECT_FALSE(LooksLikeProxyHeader("ZERO\n"));
    EXPECT_FALSE(LooksLikeProxyHeader("PROXY"));
    EXPECT_FALSE(LooksLikeProxyHeader("\r\n"));
}

}  // namespace
}  // namespace quorvel::server
