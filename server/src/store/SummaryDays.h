// Summaries whose detail is gone, packed a day at a time. Once --keep has removed a chunk's
// payload, only its summary is left: about 180 bytes a row with its indexes, 290 MB a year for
// one Pi. Folded into one row a day per device, label and calibration, with the minutes
// delta-encoded and deflated, the same year takes a few MB.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/Chunk.h"

namespace quorvel::server {

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

// The day a time falls in (UTC), as its first microsecond.
std::int64_t DayOf(std::int64_t micros);

// What every minute of a day row shares: a chunk's key without its connection, which the
// summaries never told apart.
struct DayKey {
    std::string device;
    int channel = 0;
    std::string kind;
    std::optional<std::string> label;
    std::optional<std::string> unit;
    double scale = 0;
    double offset = 0;

    bool operator<(const DayKey& other) const;
    bool operator==(const DayKey& other) const;
};
DayKey DayKeyOf(const ChunkKey& key);

// The summary of one minute's messages: those of every chunk that began in it.
struct MinuteSummary {
    std::int64_t minute = 0;  // its first microsecond
    std::int64_t count = 0;
    std::int64_t minValue = 0, maxValue = 0, sumValue = 0;
};

// A minute's summary as a chunk's: the scaled extremes exact as the rows give them, the scaled
// sum from the value's sum (the same to within rounding of the last digit).
ChunkSummary SummarizeMinute(const DayKey& key, const MinuteSummary& minute);

// A row of the summary_days table.
struct DayRow {
    std::optional<std::int64_t> id;  // none for a row not yet stored
    DayKey key;
    std::int64_t day = 0;
    // The first and last receive times, and the totals of the day's chunks: their count,
    // extremes and sums, the scaled sum as the chunks had it.
    std::int64_t firstMicros = 0, lastMicros = 0;
    ChunkSummary totals;
    std::vector<MinuteSummary> minutes;  // in order, at most one a minute
};

// A chunk without its detail, as the chunks table holds it.
struct SummaryChunk {
    std::int64_t id = 0;
    ChunkKey key;
    ChunkSummary summary;
};

// Folds chunks into the rows of their days: load gives the stored row of a key and day, if
// there is one. Returns every row that changed, new ones without an id.
std::vector<DayRow> FoldChunks(
    const std::vector<SummaryChunk>& chunks,
    const std::function<std::optional<DayRow>(const DayKey&, std::int64_t day)>& load);

// The payload: a format byte (1: deflated by zlib, 0: not), then the zigzag varints of each
// minute's fields laid out field by field: every step from the minute before in minutes (the
// first from the day's start), then every count's difference from the one before, every
// minimum's, every spread's (maximum less minimum) and every sum's.
std::string EncodeMinutes(std::int64_t day, const std::vector<MinuteSummary>& minutes);
// Throws std::runtime_error for a payload that is not one.
std::vector<MinuteSummary> DecodeMinutes(std::int64_t day, const std::string& payload);

}  // namespace quorvel::server
