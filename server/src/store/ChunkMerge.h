// Reading rows and chunks as one table: the rows of the chunks merged into the rows still
// stored as rows, in the backend's order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/MessageRow.h"
#include "store/Chunk.h"
#include "store/MessageStore.h"

namespace quorvel::server {

struct StoredChunk {
    ChunkKey key;
    std::int64_t firstId = 0;
    std::int64_t firstMicros = 0;
    std::string payload;
};

// byTime: the order of received_at, then id (PostgreSQL), else of id (SQLite). nextRow gives
// the table's rows that pass filter, in that order; nextChunk the chunks that may hold rows
// passing it (device, kind and label already matched), in the order of their first sample.
// The chunks' rows are held to filter's times here: as text (SQLite compares the texts), or,
// when byTime, as the instants of span (which the database read from them).
struct ChunkSpan;
void MergeChunks(bool byTime, const RowFilter& filter, const ChunkSpan& span,
                 const std::function<bool(MessageRow&)>& nextRow,
                 const std::function<bool(StoredChunk&)>& nextChunk,
                 const std::function<void(const MessageRow&)>& visit);

// The time bounds of filter as microseconds for selecting chunks: the first minute that may
// hold a row at or after since, and the last microsecond before until; unset when open or not
// a time.
struct ChunkSpan {
    std::optional<std::int64_t> since;
    std::optional<std::int64_t> until;
    std::optional<std::int64_t> fromMinute;  // the minute of since
};
ChunkSpan SpanOf(const RowFilter& filter);

}  // namespace quorvel::server
