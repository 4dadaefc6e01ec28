/*
 * Splits a broker URL into a target, and turns targets and URLs back into text for people to read.
 * Parsing cuts from the outside in: scheme, then prefix, then user and password, and last host and
 * port, each cut leaving a shorter view for the next. The pieces are gathered in a local target
 * that is moved to the caller's only after the last check, so a refused URL leaves the caller's
 * target as it was.
 */
#include "publish/MqttUrl.h"

#include <cctype>
#include <cstdlib>

#include <asio/ip/address.hpp>

namespace quorvel::server::publish {

namespace {

// Percent-decodes text; false for a '%' that is not followed by two hex digits.
bool Unescape(std::string_view text, std::string* out) {
    // In "a%40b" the '%' at index 1 takes the two digits after it, gives '@', and the loop goes on
    // at 'b'. The digits are checked first because stoi would throw on some bad input and accept a
    // sign in other. On false, out keeps what was decoded so far.
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out->push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return false;
        }
        out->push_back(
            static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
    }
    return true;
}

bool HostCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

}  // namespace

std::string MqttTarget::Describe() const {
    // Without brackets, host ::1 and port 1883 would run together as ::1:1883.
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(tls ? "mqtts://" : "mqtt://") + (user.empty() ? "" : user + "@") +
           (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/" + prefix;
}

std::string ParseMqttUrl(std::string_view text, MqttTarget* target) {
    MqttTarget parsed;
    std::string_view rest = text;
    if (rest.rfind("mqtt://", 0) == 0) {
        rest.remove_prefix(7);
    } else if (rest.rfind("mqtts://", 0) == 0) {
        rest.remove_prefix(8);
        parsed.tls = true;
        parsed.port = 8883;
    } else {
        return "must begin with mqtt:// or mqtts://";
    }
    // The first '/' ends the authority, so a '/' in the user or password has to be written %2F.
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) {
        const std::string_view prefix = rest.substr(slash + 1);
        // A bare trailing '/' keeps the default prefix.
        if (!prefix.empty()) {
            if (prefix.find_first_of("+#") != std::string_view::npos) {
                return "the prefix must not hold '+' or '#'";
            }
            if (prefix.front() == '/' || prefix.back() == '/' ||
                prefix.find("//") != std::string_view::npos) {
                return "the prefix must not have an empty level";
            }
            parsed.prefix = std::string(prefix);
        }
    }
    // The last '@' splits off the host, so u:p@q@host has the password p@q.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        // Cut at the first ':' before decoding: a password may hold ':' as it is, a user name only
        // as %3A.
        const std::size_t colon = userInfo.find(':');
        if (!Unescape(userInfo.substr(0, colon), &parsed.user)) {
            return "a bad %-escape in the user name";
        }
        if (parsed.user.empty()) return "an empty user name before '@'";
        // "u:@host" sets an empty password, while "u@host" leaves it unset.
        if (colon != std::string_view::npos) {
            std::string password;
            if (!Unescape(userInfo.substr(colon + 1), &password)) {
                return "a bad %-escape in the password";
            }
            parsed.password = password;
        }
    }
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        // For "[::1]:1884" close is 4, the host becomes ::1 and what follows is ":1884".
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return "an IPv6 address without ']'";
        parsed.host = std::string(authority.substr(1, close - 1));
        asio::error_code error;
        const asio::ip::address address = asio::ip::make_address(parsed.host, error);
        if (error || !address.is_v6()) {
            return "'" + parsed.host + "' is not an IPv6 address";
        }
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return "a port must follow ']' after ':'";
            port = after.substr(1);
            if (port.empty()) return "an empty port";
        }
    } else {
        // An IPv6 address without brackets is refused by this cut: ::1 leaves an empty host, and
        // fe80::1 leaves the port ":1", which is not all digits.
        const std::size_t colon = authority.find(':');
        parsed.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return "an empty port";
        }
        for (const char c : parsed.host) {
            if (!HostCharacter(c)) return "'" + parsed.host + "' is not a host name or address";
        }
    }
    if (parsed.host.empty()) return "no host";
    if (!port.empty()) {
        // Five digits at most keep atoi within int; with no port given, the scheme's default
        // stands.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
            return "port must be 1..65535";
        }
        const int number = std::atoi(std::string(port).c_str());
        if (number < 1 || number > 65535) return "port must be 1..65535";
        parsed.port = number;
    }
    *target = std::move(parsed);
    return "";
}

std::string RedactMqttUrl(std::string_view text) {
    const std::size_t scheme = text.find("://");
    if (scheme == std::string_view::npos) return std::string(text);
    const std::size_t start = scheme + 3;
    const std::size_t slash = text.find('/', start);
    const std::string_view authority = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    const std::size_t colon = authority.find(':');
    if (colon == std::string_view::npos || colon > at) return std::string(text);
    return std::string(text.substr(0, start + colon + 1)) + "***" +
           std::string(text.substr(start + at));
}

}  // namespace quorvel::server::publish
