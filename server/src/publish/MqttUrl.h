// Where --mqtt publishes: mqtt://[USER[:PASSWORD]@]HOST[:PORT][/PREFIX], or mqtts:// for TLS.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::server::publish {

struct MqttTarget {
    bool tls = false;
    std::string user;                     // empty: no user name
    std::optional<std::string> password;  // never logged
    std::string host;                     // without brackets for IPv6
    int port = 1883;
    std::string prefix = "quorvel";  // the first level of every state topic

    // The URL without its password, for the log: "mqtts://ha@127.0.0.1:8883/quorvel".
    std::string Describe() const;
};

// Parses text into *target; returns what is wrong with it, or "" when it is a target. The
// user and the password may be percent-encoded (%40 for '@'); the prefix may have several
// levels ("site/quorvel") but no '+', '#' or empty level.
std::string ParseMqttUrl(std::string_view text, MqttTarget* target);

// The URL as given with its password replaced by "***", for usage errors.
std::string RedactMqttUrl(std::string_view text);

}  // namespace quorvel::server::publish
