#include "wire/ProxyHeader.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "wire/Escape.h"

namespace quorvel::server {

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t kV2FixedBytes = 16;

ProxyResult Error(int version, std::string fault) {
    ProxyResult result;
    result.state = ProxyState::kError;
    result.version = version;
    result.fault = std::move(fault);
    return result;
}

ProxyResult Parsed(int version, std::size_t length,
                   std::optional<asio::ip::tcp::endpoint> source = std::nullopt) {
    ProxyResult result;
    result.state = ProxyState::kParsed;
    result.version = version;
    result.length = length;
    result.source = source;
    return result;
}

// True while start is still a beginning of what.
bool StartsAs(std::string_view start, std::string_view what) {
    const std::size_t n = std::min(start.size(), what.size());
    return start.substr(0, n) == what.substr(0, n);
}

std::string Quoted(std::string_view bytes) { return "'" + EscapeBytes(bytes) + "'"; }

// A decimal port 0..65535 without a sign or leading zeros.
std::optional<unsigned short> ParsePort(std::string_view text) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return {};
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value > 65535) return {};
    return static_cast<unsigned short>(value);
}

std::vector<std::string_view> SplitOnSpaces(std::string_view line) {
    std::vector<std::string_view> fields;
    while (true) {
        const auto space = line.find(' ');
        fields.push_back(line.substr(0, space));
        if (space == std::string_view::npos) return fields;
        line.remove_prefix(space + 1);
    }
}

// "PROXY TCP4 SRC DST SPORT DPORT\r\n", "PROXY TCP6 ...", or "PROXY UNKNOWN ...\r\n".
ProxyResult ParseV1(std::string_view start) {
    const auto newline = start.substr(0, kMaxProxyV1Bytes).find('\n');
    if (newline == std::string_view::npos) {
        if (start.size() >= kMaxProxyV1Bytes) {
            return Error(
                1, "v1 header: no line end within " + std::to_string(kMaxProxyV1Bytes) + " bytes");
        }
        ProxyResult more;
        more.version = 1;
        return more;
    }
    if (newline == 0 || start[newline - 1] != '\r') {
        return Error(1, "v1 header: the line does not end in CRLF");
    }
    const std::string_view line = start.substr(kV1Prefix.size(), newline - 1 - kV1Prefix.size());
    const std::size_t length = newline + 1;
    const auto fields = SplitOnSpaces(line);
    if (fields[0] == "UNKNOWN") return Parsed(1, length);
    const bool v4 = fields[0] == "TCP4";
    if (!v4 && fields[0] != "TCP6") {
        return Error(
            1, "v1 header: unknown protocol " + Quoted(fields[0]) + " (TCP4, TCP6 or UNKNOWN)");
    }
    if (fields.size() != 5) {
        return Error(1,
                     "v1 header: " + std::string(fields[0]) +
                         " needs SOURCE DESTINATION SPORT DPORT, one space apart: " + Quoted(line));
    }
    asio::ip::address addresses[2];
    for (int i = 0; i < 2; ++i) {
        asio::error_code error;
        const std::string text(fields[1 + i]);
        if (v4) {
            addresses[i] = asio::ip::make_address_v4(text, error);
        } else {
            addresses[i] = asio::ip::make_address_v6(text, error);
        }
        // A scope ("fe80::1%eth0") names an interface of the balancer's host, not the client.
        if (error || text.find('%') != std::string::npos) {
            return Error(1, std::string("v1 header: bad ") + (i == 0 ? "source" : "destination") +
                                " address " + Quoted(text) + " for " + std::string(fields[0]));
        }
    }
    std::optional<unsigned short> ports[2];
    for (int i = 0; i < 2; ++i) {
        ports[i] = ParsePort(fields[3 + i]);
        if (!ports[i]) {
            return Error(1, std::string("v1 header: bad ") + (i == 0 ? "source" : "destination") +
                                " port " + Quoted(fields[3 + i]));
        }
    }
    return Parsed(1, length, asio::ip::tcp::endpoint(addresses[0], *ports[0]));
}

unsigned Byte(std::string_view bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]);
}

unsigned short Port(std::string_view bytes, std::size_t at) {
    return static_cast<unsigned short>(Byte(bytes, at) << 8 | Byte(bytes, at + 1));
}

// The 16 fixed bytes (signature, version and command, family and transport, length),
// the addresses, then TLVs, which are skipped once they are seen to fit.
ProxyResult ParseV2(std::string_view start) {
    ProxyResult more;
    more.version = 2;
    if (start.size() < kV2FixedBytes) return more;
    const unsigned version = Byte(start, 12) >> 4;
    const unsigned command = Byte(start, 12) & 0xf;
    if (version != 2) return Error(2, "v2 header: version " + std::to_string(version) + ", not 2");
    if (command > 1) {
        return Error(
            2, "v2 header: unknown command " + std::to_string(command) + " (0 LOCAL, 1 PROXY)");
    }
    const std::size_t length = kV2FixedBytes + (Byte(start, 14) << 8 | Byte(start, 15));
    if (length > kMaxProxyV2Bytes) {
        return Error(2, "v2 header: " + std::to_string(length) + " bytes, over the limit of " +
                            std::to_string(kMaxProxyV2Bytes));
    }
    if (start.size() < length) return more;
    // LOCAL: the balancer's own connection (a health check); the addresses mean nothing.
    if (command == 0) return Parsed(2, length);
    const unsigned family = Byte(start, 13) >> 4;
    const unsigned transport = Byte(start, 13) & 0xf;
    if (family == 0) return Parsed(2, length);
    if (family == 3) return Error(2, "v2 header: a UNIX socket client has no address to keep");
    if (family > 3) return Error(2, "v2 header: unknown address family " + std::to_string(family));
    if (transport != 1) {
        return Error(2, transport == 2 ? "v2 header: a datagram (UDP) client on a TCP connection"
                                       : "v2 header: unknown transport " +
                                             std::to_string(transport) + " (1 is TCP)");
    }
    const std::size_t addressBytes = family == 1 ? 12 : 36;
    if (length - kV2FixedBytes < addressBytes) {
        return Error(2, "v2 header: " + std::to_string(length - kV2FixedBytes) +
                            " bytes after the fixed part, too few for the " +
                            (family == 1 ? "IPv4" : "IPv6") + " addresses (" +
                            std::to_string(addressBytes) + ")");
    }
    for (std::size_t at = kV2FixedBytes + addressBytes; at < length;) {
        if (length - at < 3 || length - at - 3 < (Byte(start, at + 1) << 8 | Byte(start, at + 2))) {
            return Error(2, "v2 header: the TLV at byte " + std::to_string(at) +
                                " runs past the header's end");
        }
        at += 3 + (Byte(start, at + 1) << 8 | Byte(start, at + 2));
    }
    asio::ip::address source;
    unsigned short port;
    if (family == 1) {
        asio::ip::address_v4::bytes_type bytes;
        std::copy_n(start.begin() + kV2FixedBytes, bytes.size(), bytes.begin());
        source = asio::ip::address_v4(bytes);
        port = Port(start, kV2FixedBytes + 8);
    } else {
        asio::ip::address_v6::bytes_type bytes;
        std::copy_n(start.begin() + kV2FixedBytes, bytes.size(), bytes.begin());
        source = asio::ip::address_v6(bytes);
        port = Port(start, kV2FixedBytes + 32);
    }
    return Parsed(2, length, asio::ip::tcp::endpoint(source, port));
}

}  // namespace

ProxyResult ParseProxyHeader(std::string_view start) {
    if (start.empty()) return {};
    if (StartsAs(start, kV1Prefix)) {
        if (start.size() < kV1Prefix.size()) {
            ProxyResult more;
            more.version = 1;
            return more;
        }
        return ParseV1(start);
    }
    if (StartsAs(start, kV2Signature)) return ParseV2(start);
    return Error(0, "no PROXY header: the stream starts with " +
                        Quoted(start.substr(0, std::min<std::size_t>(start.size(), 16))));
}

bool LooksLikeProxyHeader(std::string_view firstMessage) {
    return firstMessage.substr(0, kV1Prefix.size()) == kV1Prefix ||
           firstMessage == kV2Signature.substr(0, kV2Signature.find('\0'));
}

const ProxyResult& ProxyHeaderReader::Feed(std::string_view chunk) {
    if (result_.state != ProxyState::kNeedMore) return result_;
    const std::size_t before = seen_.size();
    seen_.append(chunk);
    result_ = ParseProxyHeader(seen_);
    consumed_ = result_.state == ProxyState::kParsed ? result_.length - before : chunk.size();
    if (result_.state != ProxyState::kNeedMore) {
        seen_.clear();
        seen_.shrink_to_fit();
    }
    return result_;
}

}  // namespace quorvel::server
