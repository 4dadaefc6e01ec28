/*
 * Groups rows into chunk writes, one run of samples per key and minute, and remembers the last
 * chunk of each key so that a later plan can extend it. Plan turns each row into a sample through
 * ToSample and leaves out those that cannot be packed. It does not touch open_: the caller carries
 * out the plan in a transaction, then calls Committed, or Forget if that failed, before planning
 * again.
 */
#include "store/ChunkPacker.h"

#include <cstring>

namespace quorvel::server {

namespace {

// Two keys share a chunk only if these texts are equal. "\x01" keeps an unset label or unit apart
// from an empty one, and scale and offset go in as raw bits, so no rounding can join two
// calibrations.
std::string KeyText(const ChunkKey& key) {
    std::string text = key.device + '\0' + key.peer + '\0' + std::to_string(key.channel) + '\0' +
                       key.kind + '\0' + (key.label ? *key.label : "\x01") + '\0' +
                       (key.unit ? *key.unit : "\x01") + '\0';
    char bits[2 * sizeof(double)];
    std::memcpy(bits, &key.scale, sizeof(double));
    std::memcpy(bits + sizeof(double), &key.offset, sizeof(double));
    text.append(bits, sizeof bits);
    return text;
}

}  // namespace

// Ids must rise strictly while times may repeat. After id 7 at 13:07:59, id 8 at 13:07:59 fits,
// but id 8 at 13:08:00 does not.
bool Fits(const std::vector<Sample>& samples, const Sample& next) {
    if (samples.empty()) return true;
    const Sample& last = samples.back();
    return samples.size() < kChunkSamples && next.id > last.id && next.micros >= last.micros &&
           MinuteOf(next.micros) == MinuteOf(samples.front().micros);
}

void ChunkPacker::AddCalibration(const std::string& label, const ChunkKey& calibration) {
    auto& known = calibrations_[label];
    for (const ChunkKey& k : known) {
        // Only unit, scale and offset are compared, exactly; the rest of the key plays no part in
        // telling calibrations apart.
        if (k.unit == calibration.unit && k.scale == calibration.scale &&
            k.offset == calibration.offset) {
            return;
        }
    }
    known.push_back(calibration);
}

std::optional<Packable> ChunkPacker::ToSample(const MessageRow& row,
                                              const std::vector<MessageRow>& rows,
                                              std::size_t index) {
    if (!row.unit) return ToPackable(row);
    const std::string label = row.label.value_or("");
    for (const ChunkKey& calibration : calibrations_[label]) {
        if (auto packable = ToPackable(row, &calibration)) return packable;
    }
    // A calibration not seen yet: from this reading and a later one of the label and unit with
    // another value.
    for (std::size_t i = index + 1; i < rows.size(); ++i) {
        // Equal values are passed over because two points at the same value do not determine both
        // a scale and an offset.
        const MessageRow& other = rows[i];
        if (other.label != row.label || other.unit != row.unit || other.value == row.value) {
            continue;
        }
        if (auto calibration = InferCalibration(row, other)) {
            if (auto packable = ToPackable(row, &*calibration)) {
                AddCalibration(label, *calibration);
                return packable;
            }
        }
        // Only the first suitable partner is tried; if it gives no calibration, the row stays
        // unpacked.
        break;
    }
    return std::nullopt;
}

PackPlan ChunkPacker::Plan(const std::vector<MessageRow>& rows,
                           const std::function<std::vector<Sample>(std::int64_t)>& loadChunk) {
    PackPlan plan;
    std::map<std::string, std::size_t> writing;  // key text: index in plan.writes
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto packable = ToSample(rows[i], rows, i);
        if (!packable) continue;
        const std::string key = KeyText(packable->key);
        auto it = writing.find(key);
        if (it != writing.end() && Fits(plan.writes[it->second].samples, packable->sample)) {
            plan.writes[it->second].samples.push_back(packable->sample);
        } else {
            ChunkWrite write;
            write.key = packable->key;
            const auto open = open_.find(key);
            // The stored chunk is considered only for the key's first sample in this plan; later
            // ones follow the plan's own last write. With an open chunk ending at id 9 in 13:07,
            // ids 10 and 11 of that minute extend it, and id 12 at 13:08 starts a new write.
            if (it == writing.end() && open != open_.end()) {
                const Open& o = open->second;
                const Sample& s = packable->sample;
                if (o.count < kChunkSamples && s.id > o.lastId && s.micros >= o.lastMicros &&
                    MinuteOf(s.micros) == o.minute) {
                    std::vector<Sample> stored =
                        o.samples.empty() ? loadChunk(o.chunkId) : o.samples;
                    if (!stored.empty() && Fits(stored, s)) {
                        write.chunkId = o.chunkId;
                        // Taken before the move below empties stored, and before the new sample is
                        // added.
                        write.storedCount = stored.size();
                        write.samples = std::move(stored);
                    }
                }
            }
            write.samples.push_back(packable->sample);
            // From here on the key points at its newest write; earlier ones stay in the plan but
            // take no more samples.
            writing[key] = plan.writes.size();
            plan.writes.push_back(std::move(write));
        }
        plan.packedIds.push_back(rows[i].id);
    }
    return plan;
}

void ChunkPacker::Committed(const PackPlan& plan) {
    std::int64_t oldest = 0;
    for (const ChunkWrite& write : plan.writes) {
        const Sample& first = write.samples.front();
        const Sample& last = write.samples.back();
        // An extended chunk starts with its stored samples, so first.id is still its id. When a
        // key has several writes, the last one replaces the others and stays open.
        open_[KeyText(write.key)] =
            Open{first.id,    MinuteOf(first.micros), write.samples.size(), last.id,
                 last.micros, write.samples};
        if (oldest == 0 || MinuteOf(first.micros) < oldest) oldest = MinuteOf(first.micros);
    }
    // Chunks of minutes long past take no more samples.
    for (auto it = open_.begin(); it != open_.end();) {
        // The minute before the oldest one written is still kept: after a plan whose oldest write
        // is in 13:07, chunks of 13:06 stay open and those of 13:05 go.
        it = it->second.minute < oldest - kMicrosPerMinute ? open_.erase(it) : std::next(it);
    }
}

}  // namespace quorvel::server
