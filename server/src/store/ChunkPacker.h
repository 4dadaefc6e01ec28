// Which rows go into which chunk: the part of packing that is the same for every backend.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/MessageRow.h"
#include "store/Chunk.h"

namespace quorvel::server {

// A chunk to write: a new one (no chunkId), or one stored before (its id, the id of its first
// message) with more samples.
struct ChunkWrite {
    std::optional<std::int64_t> chunkId;
    ChunkKey key;
    std::vector<Sample> samples;
    // A chunk stored before: how many samples it had. Its update must find it so, with its
    // detail: another program may have pruned it meanwhile.
    std::size_t storedCount = 0;
};

struct PackPlan {
    std::vector<ChunkWrite> writes;
    std::vector<std::int64_t> packedIds;  // the rows the writes stand for, to be deleted
};

// Keeps the chunks it wrote last open for more samples of their minute, so that a minute packed
// in several transactions still ends up in one chunk.
class ChunkPacker {
  public:
    // Plans the packing of rows, candidates in the order of received_at and id. loadChunk gives
    // the samples of a chunk stored before that this packer does not hold.
    PackPlan Plan(const std::vector<MessageRow>& rows,
                  const std::function<std::vector<Sample>(std::int64_t chunkId)>& loadChunk);
    // After the plan's transaction committed.
    void Committed(const PackPlan& plan);
    // After it failed: nothing is known to be open.
    void Forget() { open_.clear(); }
    // A calibration to try for readings in its unit before one is inferred.
    void AddCalibration(const std::string& label, const ChunkKey& calibration);

  private:
    struct Open {
        std::int64_t chunkId;
        std::int64_t minute;
        std::size_t count;
        std::int64_t lastId;
        std::int64_t lastMicros;
        std::vector<Sample> samples;  // as committed: no need to read the chunk back
    };
    std::optional<Packable> ToSample(const MessageRow& row, const std::vector<MessageRow>& rows,
                                     std::size_t index);

    std::map<std::string, Open> open_;
    std::map<std::string, std::vector<ChunkKey>> calibrations_;  // by label
};

// The order a chunk must keep: ids rising, receive times not falling, one minute, not full.
bool Fits(const std::vector<Sample>& samples, const Sample& next);

}  // namespace quorvel::server
