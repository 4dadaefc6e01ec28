// One stored message: what the server makes of each message it receives, and what every
// backend, export and view handles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::server {

// One row of the messages table.
struct MessageRow {
    std::int64_t id = 0;         // assigned by the database; ignored on insert
    std::string receivedAt;      // UTC, e.g. "2024-03-05T13:07:09.123456Z"
    std::string device;          // the peer's address: a client's connections share it
    std::string peer;            // address and port of the connection
    std::optional<int> channel;  // unset until a greeting named it
    // greeting, count, time, reading, unknown-greeting, over-long, unterminated, cut-by-stop
    std::string kind;
    std::optional<std::string> label;
    std::optional<std::int64_t> value;
    std::optional<std::string> instant;  // time messages: the instant in UTC
    std::string raw;                     // the message's bytes, without the NUL
    bool valid = false;
    std::optional<std::string> fault;
    // Valid readings whose label has a calibration: the value in unit (see Calibration.h).
    std::optional<double> scaled = std::nullopt;
    std::optional<std::string> unit = std::nullopt;

    bool operator==(const MessageRow& other) const;
};

}  // namespace quorvel::server
