/*
 * Merges the rows from nextRow with the samples decoded from nextChunk and hands them to visit in
 * one order. A heap holds the next sample of each decoded chunk; the smaller of its top and the
 * current row goes out first. Both sources must arrive already sorted in that order, since each is
 * read one item ahead. SpanOf turns the filter's texts into the instants that the merge by time
 * holds samples to.
 */
#include "store/ChunkMerge.h"

#include <queue>
#include <utility>
#include <vector>

#include "common/TimeBound.h"

namespace quorvel::server {

namespace {

using Order = std::pair<std::int64_t, std::int64_t>;

// By time, equal instants fall back to the id: (100, 7) comes before (100, 9). Otherwise the id
// alone decides, the 0 being the same for all.
Order OrderOf(bool byTime, std::int64_t micros, std::int64_t id) {
    return byTime ? Order{micros, id} : Order{id, 0};
}

// A bound as an instant: PostgreSQL reads a bound without a zone as UTC.
std::optional<std::int64_t> Instant(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return ParseUtcMicros(*text);
}

struct Decoded {
    ChunkKey key;
    std::vector<Sample> samples;
    std::size_t next = 0;
};

}  // namespace

ChunkSpan SpanOf(const RowFilter& filter) {
    ChunkSpan span;
    span.since = Instant(filter.since);
    span.until = Instant(filter.until);
    if (span.since) span.fromMinute = MinuteOf(*span.since);
    return span;
}

void MergeChunks(bool byTime, const RowFilter& filter, const ChunkSpan& span,
                 const std::function<bool(MessageRow&)>& nextRow,
                 const std::function<bool(StoredChunk&)>& nextChunk,
                 const std::function<void(const MessageRow&)>& visit) {
    const auto& since = span.since;
    const auto& until = span.until;
    // Applied to chunk samples only. since is inclusive and until exclusive: by time, with bounds
    // 100 and 200, a sample at 100 stays and one at 200 goes.
    const auto passes = [&](const Sample& s, const std::string& text) {
        if (byTime && since && s.micros < *since) return false;
        if (byTime && until && s.micros >= *until) return false;
        if (!byTime && filter.since && text < *filter.since) return false;
        if (!byTime && filter.until && !(text < *filter.until)) return false;
        return true;
    };

    std::vector<Decoded> decoded;
    std::vector<std::size_t> freeSlots;
    using Entry = std::pair<Order, std::size_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> pending;

    MessageRow row;
    bool haveRow = nextRow(row);
    StoredChunk chunk;
    bool haveChunk = nextChunk(chunk);
    const auto load = [&] {
        // Decoded before nextChunk overwrites chunk with the one after it.
        Decoded d{chunk.key,
                  DecodeSamples(chunk.key.kind, chunk.payload, chunk.firstId, chunk.firstMicros)};
        haveChunk = nextChunk(chunk);
        if (d.samples.empty()) return;
        std::size_t slot;
        if (!freeSlots.empty()) {
            slot = freeSlots.back();
            freeSlots.pop_back();
            decoded[slot] = std::move(d);
        } else {
            slot = decoded.size();
            decoded.push_back(std::move(d));
        }
        const Sample& first = decoded[slot].samples.front();
        pending.push({OrderOf(byTime, first.micros, first.id), slot});
    };
    Order rowOrder;
    const auto orderRow = [&] {
        if (haveRow) {
            rowOrder = byTime ? Order{ParseUtcMicros(row.receivedAt).value_or(0), row.id}
                              : Order{row.id, 0};
        }
    };
    orderRow();
    for (;;) {
        // Every chunk that may hold a row before the next candidate is decoded first.
        while (haveChunk) {
            // By id, take a chunk with samples 1 and 5, a chunk starting at 3 and a row 4: the
            // second chunk waits until 1 is out, then is decoded before row 4 can go.
            const Order first = OrderOf(byTime, chunk.firstMicros, chunk.firstId);
            if (!pending.empty() && pending.top().first < first) break;
            if (haveRow && rowOrder < first) break;
            load();
        }
        if (pending.empty() && !haveRow) break;
        // Strictly smaller, so on a tie the chunk's sample goes first.
        if (haveRow && (pending.empty() || rowOrder < pending.top().first)) {
            visit(row);
            haveRow = nextRow(row);
            orderRow();
            continue;
        }
        const std::size_t slot = pending.top().second;
        pending.pop();
        // The reference holds for this pass: decoded grows only in load, which runs at the top of
        // the loop.
        Decoded& d = decoded[slot];
        const Sample& s = d.samples[d.next++];
        MessageRow rebuilt = Rebuild(d.key, s);
        if (passes(s, rebuilt.receivedAt)) visit(rebuilt);
        if (d.next < d.samples.size()) {
            const Sample& n = d.samples[d.next];
            pending.push({OrderOf(byTime, n.micros, n.id), slot});
        } else {
            // The slot is offered again, so decoded grows no larger than the most chunks open at
            // once.
            d.samples = {};
            freeSlots.push_back(slot);
        }
    }
}

}  // namespace quorvel::server
