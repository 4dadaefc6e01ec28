/*
 * Turns text into listen endpoints and address ranges, and peers' endpoints back into text.
 * ParseListen and ListenFault both run ReadListen, and Cidr::Parse runs Cidr::Fault, so a text is
 * accepted exactly when its fault is empty. Ranges, the candidates tested against them and printed
 * peers all go through Unmapped, so an IPv4 client that arrives on an IPv6 socket is handled as
 * IPv4.
 */
#include "wire/Address.h"

#include <charconv>

namespace quorvel::server {

namespace {

std::optional<unsigned> ParseNumber(std::string_view text, unsigned limit) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    // Five characters are enough for 65535 and too few to overflow value.
    if (text.empty() || text.size() > 5) return std::nullopt;
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use, so ptr must have reached the end:
    // "80x" gives none.
    if (ec != std::errc() || ptr != end || value > limit) return std::nullopt;
    return value;
}

std::optional<asio::ip::address> ParseAddress(std::string_view text) {
    asio::error_code ec;
    const auto address = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

// Compares whole bytes, then the leading bits of the byte in which the prefix ends. For /12 the
// masks are 0xff and 0xf0, then prefix is 0 and the loop stops; /0 compares nothing and matches.
template <typename Bytes>
bool SamePrefix(const Bytes& a, const Bytes& b, unsigned prefix) {
    for (std::size_t i = 0; i < a.size() && prefix > 0; ++i) {
        const unsigned bits = prefix >= 8 ? 8 : prefix;
        const auto mask = static_cast<unsigned char>(0xff << (8 - bits));
        if ((a[i] & mask) != (b[i] & mask)) return false;
        prefix -= bits;
    }
    return true;
}

}  // namespace

namespace {

// The endpoint that text names, or what is wrong with it.
struct ListenParse {
    std::optional<asio::ip::tcp::endpoint> endpoint;
    std::string fault;
};

ListenParse ReadListen(std::string_view text) {
    std::string_view host;
    std::string_view port;
    const bool bracketed = !text.empty() && text.front() == '[';
    if (bracketed) {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return {{}, "an IPv6 address is written [ADDR]:PORT"};
        // In "[::1]:8080" close is 4: the host is the 3 characters from 1, the port starts at 6.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon, so "::1:80" splits into "::1" and "80" and gets the fault about brackets
        // below.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return {{}, "no port: ADDR:PORT or [ADDR]:PORT"};
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    const auto address = ParseAddress(host);
    if (!address) {
        return {{}, "'" + std::string(host) + "' is not a numeric IP address (no names)"};
    }
    // An IPv6 address needs the brackets, so "::1:80" is no accident.
    if (address->is_v6() && !bracketed) return {{}, "an IPv6 address needs brackets: [ADDR]:PORT"};
    if (address->is_v4() && bracketed) return {{}, "an IPv4 address takes no brackets"};
    // Tested before ParseNumber so that "80a" and "70000" get different faults.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
        return {{}, "port '" + std::string(port) + "' is not a number"};
    }
    const auto number = ParseNumber(port, 65535);
    if (!number) return {{}, "port must be 0..65535"};
    return {asio::ip::tcp::endpoint(*address, static_cast<unsigned short>(*number)), {}};
}

}  // namespace

std::optional<asio::ip::tcp::endpoint> ParseListen(std::string_view text) {
    return ReadListen(text).endpoint;
}

std::string ListenFault(std::string_view text) { return ReadListen(text).fault; }

asio::ip::address Unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = Unmapped(endpoint.address());
    const std::string port = std::to_string(endpoint.port());
    return address.is_v6() ? "[" + address.to_string() + "]:" + port
                           : address.to_string() + ":" + port;
}

std::optional<Cidr> Cidr::Parse(std::string_view text) {
    std::optional<Cidr> range;
    if (Fault(text, &range).empty()) return range;
    return std::nullopt;
}

std::string Cidr::Fault(std::string_view text, std::optional<Cidr>* parsed) {
    const auto slash = text.find('/');
    // Without a slash, slash is npos and substr takes the whole text.
    const auto address = ParseAddress(text.substr(0, slash));
    if (!address) {
        return "'" + std::string(text.substr(0, slash)) + "' is not a numeric IP address";
    }
    Cidr range;
    range.network_ = Unmapped(*address);
    const unsigned width = range.network_.is_v4() ? 32 : 128;
    range.prefix_ = width;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return "prefix length '" + std::string(digits) + "' is not a number";
        }
        const auto prefix = ParseNumber(digits, width);
        if (!prefix) {
            return std::string("prefix length must be 0..") +
                   (width == 32 ? "32 for IPv4" : "128 for IPv6");
        }
        range.prefix_ = *prefix;
    }
    if (parsed) *parsed = range;
    return std::string();
}

bool Cidr::Contains(const asio::ip::address& candidate) const {
    const auto address = Unmapped(candidate);
    if (address.is_v4() != network_.is_v4()) return false;
    if (address.is_v4()) {
        return SamePrefix(address.to_v4().to_bytes(), network_.to_v4().to_bytes(), prefix_);
    }
    return SamePrefix(address.to_v6().to_bytes(), network_.to_v6().to_bytes(), prefix_);
}

std::string Cidr::Text() const { return network_.to_string() + "/" + std::to_string(prefix_); }

}  // namespace quorvel::server
