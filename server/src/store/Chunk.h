// Packed history: the valid counts, times and readings of one connection and label within one
// minute, kept as one chunk of delta-encoded samples with its summary instead of one row each.
// A row goes into a chunk only when the chunk gives it back byte for byte (Rebuild).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/MessageRow.h"

namespace quorvel::server {

// What every sample of a chunk shares.
struct ChunkKey {
    std::string device;
    std::string peer;
    int channel = 0;
    std::string kind;                  // count, time or reading
    std::optional<std::string> label;  // readings
    // The calibration the readings were stored under: scaled = value * scale + offset.
    std::optional<std::string> unit;
    double scale = 0;
    double offset = 0;

    bool operator==(const ChunkKey& other) const;
};

// One packed message.
struct Sample {
    std::int64_t id = 0;
    std::int64_t micros = 0;  // received_at, microseconds since the epoch
    std::int64_t value = 0;
    int offsetMinutes = 0;  // time messages: the client's UTC offset
};

constexpr std::int64_t kMicrosPerMinute = 60'000'000;
// At most this many samples in one chunk.
constexpr std::size_t kChunkSamples = 512;

// The minute a time falls in, as its first microsecond.
std::int64_t MinuteOf(std::int64_t micros);

// The key and sample of a row when a chunk of that key rebuilds it exactly; nullopt for every
// other row (greetings, invalid or cut messages, a value not in its canonical form, a scaled
// value that the key's calibration does not give bit for bit). calibration: the unit, scale and
// offset to try for a calibrated reading.
struct Packable {
    ChunkKey key;
    Sample sample;
};
std::optional<Packable> ToPackable(const MessageRow& row, const ChunkKey* calibration = nullptr);

// The row a sample of key stands for.
MessageRow Rebuild(const ChunkKey& key, const Sample& sample);

// A calibration (unit, scale, offset in a key) that gives both rows' scaled values exactly,
// found from the two readings as the shortest decimals that do; nullopt when none does.
std::optional<ChunkKey> InferCalibration(const MessageRow& a, const MessageRow& b);

// The summary of a chunk's samples.
struct ChunkSummary {
    std::int64_t count = 0;
    std::int64_t firstId = 0, lastId = 0;
    std::int64_t firstMicros = 0, lastMicros = 0;
    std::int64_t minValue = 0, maxValue = 0, sumValue = 0;
    // Calibrated readings: the same in the unit.
    std::optional<double> minScaled, maxScaled, sumScaled;
};
ChunkSummary SummarizeChunk(const ChunkKey& key, const std::vector<Sample>& samples);

// The payload: a format byte, then the zigzag varints of each sample's id difference from the
// one before, of its receive time's difference from the one before less the difference before
// that (the first sample's are from firstId and firstMicros), of its value's difference, and for
// time messages of its UTC offset's difference. Format 2 lays them out field by field (every id
// difference, then every time step, ...), 0 sample by sample; 3 and 1 are those deflated by zlib.
// Chunks are written as 3, or 2 where deflating does not make them shorter.
std::string EncodeSamples(const ChunkKey& key, const std::vector<Sample>& samples);
// Throws std::runtime_error for a payload that is not one.
std::vector<Sample> DecodeSamples(const std::string& kind, const std::string& payload,
                                  std::int64_t firstId, std::int64_t firstMicros);

}  // namespace quorvel::server
