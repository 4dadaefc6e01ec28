#include "store/Chunk.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/Calibration.h"
#include "common/TimeBound.h"
#include "store/Varint.h"
#include "wire/Calendar.h"
#include "wire/Checks.h"

namespace quorvel::server {

namespace {

// The format byte's flags: the varints deflated, and laid out field by field rather than
// sample by sample. Chunks written before the second flag are read as they are.
constexpr char kDeflated = 1;
constexpr char kColumnar = 2;

// value rounded to digits significant decimal digits.
double RoundSignificant(double value, int digits) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return std::strtod(text, nullptr);
}

}  // namespace

bool ChunkKey::operator==(const ChunkKey& other) const {
    return device == other.device && peer == other.peer && channel == other.channel &&
           kind == other.kind && label == other.label && unit == other.unit &&
           scale == other.scale && offset == other.offset;
}

std::int64_t MinuteOf(std::int64_t micros) {
    std::int64_t minute = micros / kMicrosPerMinute;
    if (micros % kMicrosPerMinute < 0) --minute;
    return minute * kMicrosPerMinute;
}

MessageRow Rebuild(const ChunkKey& key, const Sample& sample) {
    MessageRow row;
    row.id = sample.id;
    row.receivedAt = FormatUtcMicros(sample.micros);
    row.device = key.device;
    row.peer = key.peer;
    row.channel = key.channel;
    row.kind = key.kind;
    row.label = key.label;
    row.value = sample.value;
    row.valid = true;
    if (key.kind == "time") {
        row.instant = FormatUtc(sample.value);
        row.raw = ClientTimeText(sample.value, sample.offsetMinutes).value_or("");
    } else if (key.kind == "reading") {
        row.raw = key.label.value_or("") + std::to_string(sample.value);
        if (key.unit) {
            row.scaled = ScaledValue(sample.value, key.scale, key.offset,
                                     ShortestDecimals(key.scale, key.offset));
            row.unit = key.unit;
        }
    } else {
        row.raw = std::to_string(sample.value);
    }
    return row;
}

std::optional<Packable> ToPackable(const MessageRow& row, const ChunkKey* calibration) {
    if (!row.valid || !row.channel || !row.value || row.fault) return std::nullopt;
    const int channel = *row.channel;
    const bool known = (channel == 0 && row.kind == "count") ||
                       (channel == 1 && row.kind == "time") ||
                       (channel == 2 && row.kind == "reading");
    if (!known) return std::nullopt;
    const auto micros = ParseUtcMicros(row.receivedAt);
    if (!micros) return std::nullopt;
    Packable out;
    out.key.device = row.device;
    out.key.peer = row.peer;
    out.key.channel = channel;
    out.key.kind = row.kind;
    out.key.label = row.label;
    out.sample = Sample{row.id, *micros, *row.value, 0};
    if (row.kind == "time") {
        const auto parsed = ParseTime(row.raw);
        if (!parsed.value) return std::nullopt;
        out.sample.offsetMinutes = parsed.value->offsetMinutes;
    }
    if (row.unit) {
        if (!calibration || calibration->unit != row.unit) return std::nullopt;
        out.key.unit = calibration->unit;
        out.key.scale = calibration->scale;
        out.key.offset = calibration->offset;
    }
    if (!(Rebuild(out.key, out.sample) == row)) return std::nullopt;
    return out;
}

std::optional<ChunkKey> InferCalibration(const MessageRow& a, const MessageRow& b) {
    if (!a.value || !b.value || !a.scaled || !b.scaled || !a.unit || a.unit != b.unit ||
        *a.value == *b.value) {
        return std::nullopt;
    }
    const double va = static_cast<double>(*a.value);
    const double vb = static_cast<double>(*b.value);
    const double scale = (*b.scaled - *a.scaled) / (vb - va);
    // A calibration as someone writes it: at most 12 significant digits in each number.
    for (int scaleDigits = 1; scaleDigits <= 12; ++scaleDigits) {
        const double s = RoundSignificant(scale, scaleDigits);
        if (s == 0) continue;
        const double offset = *a.scaled - va * s;
        for (int offsetDigits = 1; offsetDigits <= 12; ++offsetDigits) {
            const double o = offset == 0 ? 0 : RoundSignificant(offset, offsetDigits);
            // Exact, or rounded to the places of scale and offset as the server rounds them.
            const auto fits = [&](double v, double scaled) {
                return v * s + o == scaled || ScaledValue(static_cast<std::int64_t>(v), s, o,
                                                          ShortestDecimals(s, o)) == scaled;
            };
            if (fits(va, *a.scaled) && fits(vb, *b.scaled)) {
                ChunkKey key;
                key.unit = a.unit;
                key.scale = s;
                key.offset = o;
                return key;
            }
        }
    }
    return std::nullopt;
}

ChunkSummary SummarizeChunk(const ChunkKey& key, const std::vector<Sample>& samples) {
    ChunkSummary out;
    if (samples.empty()) return out;
    out.count = static_cast<std::int64_t>(samples.size());
    out.firstId = samples.front().id;
    out.lastId = samples.back().id;
    out.firstMicros = samples.front().micros;
    out.lastMicros = samples.back().micros;
    out.minValue = out.maxValue = samples.front().value;
    for (const Sample& s : samples) {
        out.minValue = std::min(out.minValue, s.value);
        out.maxValue = std::max(out.maxValue, s.value);
        out.sumValue += s.value;
    }
    if (key.unit) {
        // As the rows give them: each scaled value rounded as Rebuild rounds it, so that the
        // extremes read 24.9 and not 24.900000000000006, and the sum is the rows' own.
        const int decimals = ShortestDecimals(key.scale, key.offset);
        const auto scaled = [&](std::int64_t value) {
            return ScaledValue(value, key.scale, key.offset, decimals);
        };
        // Linear in the value: the extremes are those of the value, in the order of the sign.
        const double a = scaled(out.minValue);
        const double b = scaled(out.maxValue);
        out.minScaled = std::min(a, b);
        out.maxScaled = std::max(a, b);
        double sum = 0;
        for (const Sample& s : samples) sum += scaled(s.value);
        out.sumScaled = sum;
    }
    return out;
}

namespace {

// The zigzag varints of each field of the samples, one string a field: id, time step, value and,
// for time messages, the UTC offset.
std::vector<std::string> FieldColumns(bool time, const std::vector<Sample>& samples) {
    std::vector<std::string> columns(time ? 4 : 3);
    if (samples.empty()) return columns;
    std::int64_t id = samples.front().id;
    std::int64_t micros = samples.front().micros;
    std::int64_t step = 0;
    std::int64_t value = 0;
    int offset = 0;
    for (const Sample& s : samples) {
        PutSigned(columns[0], s.id - id);
        PutSigned(columns[1], (s.micros - micros) - step);
        PutSigned(columns[2], s.value - value);
        if (time) PutSigned(columns[3], s.offsetMinutes - offset);
        step = s.micros - micros;
        id = s.id;
        micros = s.micros;
        value = s.value;
        offset = s.offsetMinutes;
    }
    return columns;
}

}  // namespace

std::string EncodeSamples(const ChunkKey& key, const std::vector<Sample>& samples) {
    // Field by field: like deltas side by side deflate to about three quarters of the bytes
    // they take interleaved sample by sample.
    std::string plain;
    for (const std::string& column : FieldColumns(key.kind == "time", samples)) plain += column;
    const std::string deflated = Deflated(plain);
    if (!deflated.empty()) return std::string(1, kColumnar | kDeflated) + deflated;
    return std::string(1, kColumnar) + plain;
}

std::vector<Sample> DecodeSamples(const std::string& kind, const std::string& payload,
                                  std::int64_t firstId, std::int64_t firstMicros) {
    if (payload.empty()) throw std::runtime_error("a chunk without a payload");
    const auto format = static_cast<unsigned char>(payload[0]);
    if (format > (kColumnar | kDeflated)) throw std::runtime_error("a chunk of an unknown format");
    const std::string plain = format & kDeflated
                                  ? Inflate(payload.data() + 1, payload.size() - 1, "a chunk")
                                  : payload.substr(1);
    const std::size_t fields = kind == "time" ? 4 : 3;
    const std::vector<std::int64_t> all = ReadVarints(plain, fields, "a chunk");
    const std::size_t count = all.size() / fields;
    // Field f of sample i: field by field, or sample by sample.
    const bool columnar = format & kColumnar;
    const auto field = [&](std::size_t i, std::size_t f) {
        return all[columnar ? f * count + i : i * fields + f];
    };
    std::vector<Sample> samples;
    samples.reserve(count);
    std::int64_t id = firstId;
    std::int64_t micros = firstMicros;
    std::int64_t step = 0;
    std::int64_t value = 0;
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        Sample s;
        s.id = id + field(i, 0);
        step += field(i, 1);
        s.micros = micros + step;
        s.value = value + field(i, 2);
        if (fields == 4) offset += field(i, 3);
        s.offsetMinutes = static_cast<int>(offset);
        id = s.id;
        micros = s.micros;
        value = s.value;
        samples.push_back(s);
    }
    return samples;
}

}  // namespace quorvel::server
