// Checks the stored rows of each connection against what the simulated
// clients sent: every message once, in the order sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Messages.h"

namespace quorvel::load {

// The columns of one stored row that the check reads.
struct StoredRow {
    std::string_view peer;
    std::optional<int> channel;
    std::string_view kind;
    std::optional<std::string_view> label;
    std::optional<std::int64_t> value;
    bool valid = false;
    std::int64_t receivedUs = 0;  // received_at in microseconds since the epoch
};

// Times of one message, in microseconds since the run's origin; kNoTime when
// the message was not (yet) seen.
inline constexpr std::uint32_t kNoTime = UINT32_MAX;

struct ConnectionRows {
    int channel = -1;
    bool greeted = false;
    bool inOrder = true;                // each of our messages came after the ones sent before it
    std::uint64_t stored = 0;           // rows that are messages of ours
    std::uint64_t expected = 0;         // the sequence number that should come next
    std::uint64_t skipped = 0;          // numbers passed over so far
    std::uint64_t foreign = 0;          // rows that are no message of ours at their place
    std::uint32_t greetedAt = kNoTime;  // the greeting's received_at
    std::vector<std::uint32_t> receivedAt;  // by sequence number: the row's received_at
    std::vector<std::uint32_t> visibleAt;   // by sequence number: first poll that saw the row
};

class OrderChecker {
  public:
    // startSeconds: the instant channel 1 sends as its message 0; originUs: the
    // run's origin (µs since the epoch) that the stored times count from.
    OrderChecker(std::int64_t startSeconds, std::int64_t originUs)
        : startSeconds_(startSeconds), originUs_(originUs) {}

    // Rows must come in the order of their ids.
    void Add(const StoredRow& row, std::int64_t visibleUs);

    const std::unordered_map<std::string, ConnectionRows>& Connections() const {
        return connections_;
    }
    std::uint64_t Rows() const { return rows_; }

  private:
    std::uint32_t Offset(std::int64_t us) const;

    std::int64_t startSeconds_;
    std::int64_t originUs_;
    std::uint64_t rows_ = 0;
    std::unordered_map<std::string, ConnectionRows> connections_;
};

// What one connection sent and what of it came back, at the end of a run.
struct ConnectionVerdict {
    std::uint64_t sent = 0;
    std::uint64_t stored = 0;
    std::uint64_t lost = 0;  // sent but never stored
    bool inOrder = true;     // no repeat, no reordering, nothing that was not sent
};
ConnectionVerdict Judge(const ConnectionRows* rows, std::uint64_t sent);

// Appends to out, for each of the first `sent` messages of a connection that
// has a time in times (by sequence number), that time minus its send stamp's.
void AppendDelays(const std::vector<SendStamp>& stamps, std::uint64_t sent,
                  const std::vector<std::uint32_t>& times, std::vector<std::int64_t>& out);

// received_at text ("2024-03-05T13:07:09.123456Z") in microseconds since the epoch.
std::optional<std::int64_t> ParseReceivedAt(std::string_view text);

}  // namespace quorvel::load
