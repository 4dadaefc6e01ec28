// The messages a simulated client sends, each carrying its sequence number in
// a value the server accepts, and the way back from a stored row to that number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::load {

inline constexpr int kChannels = 3;

// "ZERO\n", "ONE\n" or "TWO\n".
std::string_view Greeting(int channel);

// Message number seq of a connection on channel, without its NUL:
//   channel 0: the count seq in decimal (seq stays below 2^31);
//   channel 1: the instant startSeconds + seq as "%a, %d %b %Y %T %z" in UTC ("+0000");
//   channel 2: "Potentiometer<seq mod 65536>" for even seq, "Thermometer<...>" for odd.
std::string MessageText(int channel, std::uint64_t seq, std::int64_t startSeconds);

// Appends the message and its NUL.
void AppendMessage(std::string& out, int channel, std::uint64_t seq, std::int64_t startSeconds);

// The sequence number that a stored data row (its label and value as the server
// parsed them) stands for, given the number expected next on its connection.
// Channel 2 keeps only seq mod 65536, so it resolves to the first candidate at or
// after expected. Nothing when the row cannot be one of ours.
std::optional<std::uint64_t> SeqOfRow(int channel, std::optional<std::string_view> label,
                                      std::optional<std::int64_t> value, std::uint64_t expected,
                                      std::int64_t startSeconds);

// Messages from seq on, up to the next stamp's, were handed to the connection
// at the same moment: µs since origin.
struct SendStamp {
    std::uint64_t seq = 0;
    std::uint32_t at = 0;
    bool operator==(const SendStamp& o) const { return seq == o.seq && at == o.at; }
};

}  // namespace quorvel::load
