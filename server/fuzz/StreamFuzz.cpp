// libFuzzer target for what the server reads from the network: arbitrary bytes, cut
// into arbitrary reads, through the connection's own reader (framing, greeting,
// checks), ended by the peer, by the greeting time-out or by a stop that drains
// what the kernel holds the way a session does.
//
// Input: three bytes of plan, then the stream.
//   plan[0]  the size of the reads (varied from read to read)
//   plan[1]  how it ends: % 4 = peer close, greeting time-out, stop, stop with no
//            budget left; / 4 picks how much of the queue the stop may take
//   plan[2]  where the stop comes, as a share of the stream (the rest is the queue)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/ConnectionReader.h"
#include "wire/Escape.h"

using namespace quorvel::server;

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

// Kinds whose row stands for its bytes and the NUL that ended them.
bool EndsWithNul(const std::string& kind) {
    return kind != "over-long" && kind != "unterminated" && kind != "cut-by-stop";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t* plan = data;
    const std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);
    const int ending = plan[1] % 4;
    const bool stops = ending >= 2;
    const std::size_t stopAt = stops ? stream.size() * plan[2] / 255 : stream.size();

    std::vector<MessageRow> rows;
    ConnectionReader reader(
        "127.0.0.1:1", "127.0.0.1", [&rows](MessageRow row) { rows.push_back(std::move(row)); },
        [](const std::string&) {});
    std::string fed;  // every byte the reader was given, in order
    auto feed = [&](std::string_view bytes) {
        fed.append(bytes);
        return reader.Feed(bytes);
    };

    // Reading until the end or the stop.
    std::size_t at = 0;
    unsigned readSize = plan[0] % 64 + 1;
    bool alive = true;
    while (alive && at < stopAt) {
        const std::size_t n = std::min<std::size_t>(readSize, stopAt - at);
        alive = feed(stream.substr(at, n));
        at += n;
        readSize = (readSize * 37 + 11) % 300 + 1;
    }
    if (!alive || ending == 0) {
        reader.End(StreamEnd::kPeer);
    } else if (ending == 1) {
        // The time-out only closes a connection that has not greeted.
        if (reader.Greeted()) {
            reader.End(StreamEnd::kPeer);
        } else {
            reader.End(StreamEnd::kNoGreeting, "no greeting within 10 s");
        }
    } else {
        // The stop: the rest of the stream is what the kernel holds.
        std::size_t left = ending == 3 ? 0 : (stream.size() - at) * (plan[1] / 4) / 63;
        for (;;) {
            const std::string_view next = stream.substr(at, 4096);
            const std::size_t pendingBefore = reader.PendingBytes();
            const std::size_t take = reader.StopTake(next, left);
            Require(take <= next.size());
            if (take == 0) {
                // Nothing to take up to a boundary: then none is there to reach.
                if (pendingBefore > 0) {
                    Require(next.find('\0') == std::string_view::npos);
                    Require(pendingBefore + next.size() < kMaxFrameBytes);
                }
                reader.End(StreamEnd::kServerStop);
                break;
            }
            const bool goOn = feed(next.substr(0, take));
            at += take;
            // A stop's take never leaves a message open, unless the stream is dead.
            Require(!goOn || reader.PendingBytes() == 0);
            if (!goOn) {
                reader.End(StreamEnd::kPeer);
                break;
            }
            if (left == 0) {
                reader.End(StreamEnd::kServerStop);
                break;
            }
            left -= std::min(left, take);
        }
    }

    // Every byte read is in exactly one row, or counted as discarded after a fault.
    std::string kept;
    for (const MessageRow& row : rows) {
        Require(row.raw.find('\0') == std::string::npos);
        Require(row.valid == !row.fault.has_value());
        Require(UnescapeBytes(EscapeBytes(row.raw)) == row.raw);
        if (row.kind == "over-long") Require(row.raw.size() == kMaxFrameBytes);
        if (EndsWithNul(row.kind)) Require(row.raw.size() < kMaxFrameBytes);
        // The peer ended inside a message only where it did.
        if (row.kind == "unterminated") Require(!stops);
        kept += row.raw;
        if (EndsWithNul(row.kind)) kept += '\0';
    }
    Require(reader.PendingBytes() == 0);
    Require(kept.size() + reader.Discarded() == fed.size());
    Require(fed.compare(0, kept.size(), kept) == 0);
    Require(fed == stream.substr(0, fed.size()));
    return 0;
}
