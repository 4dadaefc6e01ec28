/*
 * Folds chunk summaries into one row per key and UTC day, and turns a day's minutes into a compact
 * payload and back. FoldChunks asks its caller for the stored row when it first meets a key and
 * day, adds the chunk to both the totals and the minutes, and returns the rows for the caller to
 * write. EncodeMinutes and DecodeMinutes mirror each other and must change together, or payloads
 * already stored become unreadable. No state is kept between calls.
 */
#include "store/SummaryDays.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "common/Calibration.h"
#include "store/Varint.h"

namespace quorvel::server {

namespace {

constexpr char kDeflated = 1;
// One column for each field of MinuteSummary; ReadVarints checks the number of values against it
// and DecodeMinutes splits by it.
constexpr std::size_t kFields = 5;

// Order and equality share this tuple, so a field added to DayKey must be added here, or days that
// differ only in it would fold into one.
auto Tied(const DayKey& k) {
    return std::tie(k.device, k.channel, k.kind, k.label, k.unit, k.scale, k.offset);
}

// Another chunk's summary into the totals of a day.
void AddTotals(ChunkSummary& totals, const ChunkSummary& chunk) {
    // Empty totals hold zeros, and a minimum of 0 would win over a chunk whose smallest value is
    // 10, so the first chunk is copied whole. Later chunks leave the totals' own firstMicros and
    // lastMicros alone; FoldChunks keeps the day's times in the row.
    if (totals.count == 0) {
        totals = chunk;
        return;
    }
    totals.count += chunk.count;
    totals.minValue = std::min(totals.minValue, chunk.minValue);
    totals.maxValue = std::max(totals.maxValue, chunk.maxValue);
    totals.sumValue += chunk.sumValue;
    // The three scaled values are taken to be present or absent together: only the minimum is
    // tested before the others are dereferenced.
    if (totals.minScaled && chunk.minScaled) {
        totals.minScaled = std::min(*totals.minScaled, *chunk.minScaled);
        totals.maxScaled = std::max(*totals.maxScaled, *chunk.maxScaled);
        totals.sumScaled = *totals.sumScaled + *chunk.sumScaled;
    }
}

// A chunk's summary into its minute, kept in order.
void AddMinute(std::vector<MinuteSummary>& minutes, const ChunkSummary& chunk) {
    // A chunk counts wholly in the minute of its first message, even if it runs on into the next.
    // The binary search needs the list sorted, and inserting at the place it finds keeps it so.
    const std::int64_t minute = MinuteOf(chunk.firstMicros);
    auto it =
        std::lower_bound(minutes.begin(), minutes.end(), minute,
                         [](const MinuteSummary& m, std::int64_t at) { return m.minute < at; });
    if (it == minutes.end() || it->minute != minute) {
        minutes.insert(
            it, MinuteSummary{minute, chunk.count, chunk.minValue, chunk.maxValue, chunk.sumValue});
        return;
    }
    it->count += chunk.count;
    it->minValue = std::min(it->minValue, chunk.minValue);
    it->maxValue = std::max(it->maxValue, chunk.maxValue);
    it->sumValue += chunk.sumValue;
}

}  // namespace

std::int64_t DayOf(std::int64_t micros) {
    std::int64_t day = micros / kMicrosPerDay;
    // Division rounds toward zero, which would put times before 1970 a day late: for -1 the
    // quotient is 0 and becomes -1, giving -86'400'000'000, the start of 31 December 1969.
    if (micros % kMicrosPerDay < 0) --day;
    return day * kMicrosPerDay;
}

bool DayKey::operator<(const DayKey& other) const { return Tied(*this) < Tied(other); }
bool DayKey::operator==(const DayKey& other) const { return Tied(*this) == Tied(other); }

DayKey DayKeyOf(const ChunkKey& key) {
    return DayKey{key.device, key.channel, key.kind, key.label, key.unit, key.scale, key.offset};
}

ChunkSummary SummarizeMinute(const DayKey& key, const MinuteSummary& minute) {
    ChunkSummary out;
    out.count = minute.count;
    // The exact receive times are not kept per minute, so both become the start of the minute.
    out.firstMicros = out.lastMicros = minute.minute;
    out.minValue = minute.minValue;
    out.maxValue = minute.maxValue;
    out.sumValue = minute.sumValue;
    if (key.unit) {
        const int decimals = ShortestDecimals(key.scale, key.offset);
        const double a = ScaledValue(minute.minValue, key.scale, key.offset, decimals);
        const double b = ScaledValue(minute.maxValue, key.scale, key.offset, decimals);
        // A negative scale turns the order round, so the raw minimum can give the scaled maximum.
        out.minScaled = std::min(a, b);
        out.maxScaled = std::max(a, b);
        // Scaling the sum adds the offset once per message: values 2 and 3 with scale 0.5 and
        // offset 1 give 2 + 2.5 = 4.5, and here 5 * 0.5 + 2 * 1 = 4.5.
        out.sumScaled = static_cast<double>(minute.sumValue) * key.scale +
                        static_cast<double>(minute.count) * key.offset;
    }
    return out;
}

std::vector<DayRow> FoldChunks(
    const std::vector<SummaryChunk>& chunks,
    const std::function<std::optional<DayRow>(const DayKey&, std::int64_t day)>& load) {
    std::map<std::pair<DayKey, std::int64_t>, DayRow> rows;
    for (const SummaryChunk& chunk : chunks) {
        const DayKey key = DayKeyOf(chunk.key);
        const std::int64_t day = DayOf(chunk.summary.firstMicros);
        auto it = rows.find({key, day});
        // Each key and day is loaded once; later chunks add to the row in the map. Loading again
        // would bring back the stored state without the chunks added so far.
        if (it == rows.end()) {
            DayRow row = load(key, day).value_or(DayRow{std::nullopt, key, day, 0, 0, {}, {}});
            it = rows.emplace(std::make_pair(key, day), std::move(row)).first;
        }
        DayRow& row = it->second;
        // A new row has 0 for both times, which would win the minimum below, so the first chunk
        // sets them.
        if (row.totals.count == 0) {
            row.firstMicros = chunk.summary.firstMicros;
            row.lastMicros = chunk.summary.lastMicros;
        }
        row.firstMicros = std::min(row.firstMicros, chunk.summary.firstMicros);
        row.lastMicros = std::max(row.lastMicros, chunk.summary.lastMicros);
        AddTotals(row.totals, chunk.summary);
        AddMinute(row.minutes, chunk.summary);
    }
    std::vector<DayRow> out;
    out.reserve(rows.size());
    for (auto& entry : rows) out.push_back(std::move(entry.second));
    return out;
}

std::string EncodeMinutes(std::int64_t day, const std::vector<MinuteSummary>& minutes) {
    // Field by field, as in a chunk: a day of like counts and slowly moving extremes deflates
    // to a few bytes a minute.
    std::string columns[kFields];
    // The first minute is stored as its difference from the day's start and from zeros;
    // DecodeMinutes has to start from the same values.
    MinuteSummary before{day, 0, 0, 0, 0};
    for (const MinuteSummary& m : minutes) {
        PutSigned(columns[0], (m.minute - before.minute) / kMicrosPerMinute);
        PutSigned(columns[1], m.count - before.count);
        PutSigned(columns[2], m.minValue - before.minValue);
        // Minutes 5 and 6 of a day, with minimum 10 then 11 and maximum 14 then 16, have spreads 4
        // and 5. The columns get steps 5, 1, minimums 10, 1 and spreads 4, 1.
        PutSigned(columns[3], (m.maxValue - m.minValue) - (before.maxValue - before.minValue));
        PutSigned(columns[4], m.sumValue - before.sumValue);
        before = m;
    }
    std::string plain;
    for (const std::string& column : columns) plain += column;
    const std::string deflated = Deflated(plain);
    // An empty result means deflating saved nothing, so the plain bytes are stored. A day without
    // minutes becomes the single format byte and decodes to an empty list.
    if (!deflated.empty()) return std::string(1, kDeflated) + deflated;
    return std::string(1, '\0') + plain;
}

std::vector<MinuteSummary> DecodeMinutes(std::int64_t day, const std::string& payload) {
    const char* what = "a day of summaries";
    if (payload.empty()) throw std::runtime_error("a day of summaries without a payload");
    if (payload[0] != 0 && payload[0] != kDeflated) {
        throw std::runtime_error("a day of summaries of an unknown format");
    }
    const std::string plain = payload[0] == kDeflated
                                  ? Inflate(payload.data() + 1, payload.size() - 1, what)
                                  : payload.substr(1);
    const std::vector<std::int64_t> all = ReadVarints(plain, kFields, what);
    const std::size_t count = all.size() / kFields;
    std::vector<MinuteSummary> minutes;
    minutes.reserve(count);
    MinuteSummary m{day, 0, 0, 0, 0};
    for (std::size_t i = 0; i < count; ++i) {
        // Taken before minValue moves on, because the stored value is the change from the previous
        // minute's spread. With 10 to 14 before, a minimum step of 1 and a spread step of 1 give
        // 11 and 11 + 4 + 1 = 16.
        const std::int64_t spread = m.maxValue - m.minValue;
        m.minute += all[i] * kMicrosPerMinute;
        m.count += all[count + i];
        m.minValue += all[2 * count + i];
        m.maxValue = m.minValue + spread + all[3 * count + i];
        m.sumValue += all[4 * count + i];
        minutes.push_back(m);
    }
    return minutes;
}

}  // namespace quorvel::server
