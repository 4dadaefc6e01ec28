/*
 * Turns a request for a chart into buckets of count, minimum, mean and maximum, and writes them as
 * JSON or CSV. ParseSeriesQuery checks the parameters, and a SeriesBuilder made from the result
 * fixes the bucket width. Readers then feed it rows, chunks, folded days and clock messages, which
 * all end in Add, where buckets are kept apart by unit. Finish picks the unit seen last and
 * reports how much was summarized, left out or in other units. The free functions at the end
 * unpack stored payloads into calls on the builder.
 */
#include "web/Series.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/TimeBound.h"
#include "store/Chunk.h"
#include "store/SummaryDays.h"
#include "web/RowJson.h"

namespace quorvel::server::web {

namespace {

// Past an hour of range a bucket is a minute at least: a chunk's span (kMicrosPerMinute).
constexpr std::int64_t kMicrosPerHour = 60 * kMicrosPerMinute;
constexpr std::int64_t kDefaultSpan = 10 * kMicrosPerMinute;

std::optional<std::int64_t> ParsePoints(const std::string& text) {
    // At most nine digits, so stoll cannot overflow and throw; signs and spaces fail the check for
    // digits.
    if (text.empty() || text.size() > 9) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoll(text);
}

// value in its shortest form that reads back the same, or rounded to digits significant ones.
void AppendNumber(std::string& out, double value, int digits = 0) {
    // The shortest form of a double takes at most 24 characters, so the buffer is large enough.
    std::array<char, 32> text{};
    const auto end = digits > 0 ? std::to_chars(text.begin(), text.end(), value,
                                                std::chars_format::general, digits)
                                : std::to_chars(text.begin(), text.end(), value);
    out.append(text.begin(), end.ptr);
}

// A CSV field: quoted when it holds a comma, a quote or a line break.
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    // Quotes inside the field are doubled: 5"x becomes "5""x".
    for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Means are shown to nine significant digits: more than any reading has.
constexpr int kMeanDigits = 9;

}  // namespace

ParsedSeriesQuery ParseSeriesQuery(const std::multimap<std::string, std::string>& params,
                                   std::int64_t nowMicros) {
    static const std::array<const char*, 6> kKnown = {"device", "kind",  "label",
                                                      "since",  "until", "points"};
    SeriesQuery query;
    std::optional<std::int64_t> since, until;
    bool device = false, label = false;
    // The multimap goes through the names in sorted order, so with several faults the one reported
    // follows the alphabet, not the order in the request.
    for (const auto& [name, value] : params) {
        if (std::find(kKnown.begin(), kKnown.end(), name) == kKnown.end()) {
            return {std::nullopt, "unknown parameter \"" + name +
                                      "\"; known: device, kind, label, since, until, points"};
        }
        if (params.count(name) > 1) return {std::nullopt, name + ": given more than once"};
        if (name == "device") {
            if (value.empty() || value.size() > 100) {
                return {std::nullopt, "device: must be 1 to 100 characters"};
            }
            query.device = value;
            device = true;
        } else if (name == "kind") {
            if (value != "reading" && value != "time") {
                return {std::nullopt,
                        "kind: \"" + value + "\" has no series; known: reading, time"};
            }
            query.kind = value;
        } else if (name == "label") {
            if (value != "Potentiometer" && value != "Thermometer") {
                return {std::nullopt, "label: unknown label \"" + value +
                                          "\"; known: Potentiometer, Thermometer"};
            }
            query.label = value;
            label = true;
        } else if (name == "since" || name == "until") {
            const TimeBound bound = ParseTimeBound(value, nowMicros);
            if (!bound.fault.empty()) {
                return {std::nullopt,
                        name + ": \"" + value + "\": " + bound.fault + "; " + kTimeBoundForms};
            }
            (name == "since" ? since : until) = ParseUtcMicros(bound.utc);
        } else {
            const auto points = ParsePoints(value);
            if (!points || *points < 1 || *points > SeriesQuery::kMaxPoints) {
                return {std::nullopt, "points: \"" + value + "\" is not a whole number from 1 to " +
                                          std::to_string(SeriesQuery::kMaxPoints)};
            }
            query.points = *points;
        }
    }
    // These rules join several parameters and so wait until all have been read.
    if (!device) return {std::nullopt, "device is needed"};
    if (query.kind == "reading" && !label) return {std::nullopt, "label is needed for readings"};
    if (query.kind == "time" && label) return {std::nullopt, "label: time messages have none"};
    query.untilMicros = until.value_or(nowMicros);
    // The default start counts back from until, not from now: with only until=12:00 given, the
    // range is 11:50 to 12:00.
    query.sinceMicros = since.value_or(query.untilMicros - kDefaultSpan);
    if (query.sinceMicros >= query.untilMicros) {
        return {std::nullopt, "since: must be before until"};
    }
    return {query, ""};
}

SeriesBuilder::SeriesBuilder(const SeriesQuery& query) : query_(query) {
    const std::int64_t span = query.untilMicros - query.sinceMicros;
    // Rounded up, so there are never more buckets than points asked for: 600 s in 7 points gives
    // 85,714,286 microseconds. The query must have since before until, which also keeps the width
    // at 1 or more for the division in Add.
    width_ = (span + query.points - 1) / query.points;
    // Two hours in 240 points would be 30 s wide; raised to a minute, the series has 120 buckets
    // and can be built from chunk summaries.
    if (span > kMicrosPerHour) width_ = std::max(width_, kMicrosPerMinute);
}

// Can hold for short ranges too when few points are asked for: ten minutes in 5 points gives
// buckets of two minutes.
bool SeriesBuilder::TakesWholeChunks() const { return width_ >= kMicrosPerMinute; }

void SeriesBuilder::AddSample(std::int64_t micros, double value,
                              const std::optional<std::string>& unit) {
    // The range includes since and excludes until, so ranges that follow one another share no
    // sample.
    if (micros < query_.sinceMicros || micros >= query_.untilMicros) return;
    Add(micros, SeriesBucket{1, value, value, value}, unit, false);
}

void SeriesBuilder::AddSummary(std::int64_t firstMicros, std::int64_t count, double min, double max,
                               double sum, const std::optional<std::string>& unit, bool whole) {
    // Dropping counts of zero or less keeps empty buckets out, on which the mean would divide by
    // zero.
    if (count <= 0 || firstMicros >= query_.untilMicros) return;
    // A chunk begun before the range is in its first bucket, for the messages it has there.
    Add(std::max(firstMicros, query_.sinceMicros), SeriesBucket{count, min, max, sum}, unit,
        !whole);
}

void SeriesBuilder::AddSpan(std::int64_t micros, double low, double high,
                            const std::optional<std::string>& unit) {
    if (micros < query_.sinceMicros || micros >= query_.untilMicros) return;
    // One message known only to lie between two bounds: these widen the bucket's minimum and
    // maximum, while the middle goes into the mean.
    Add(micros, SeriesBucket{1, low, high, (low + high) / 2}, unit, false);
}

void SeriesBuilder::AddPart(const Part& part) {
    // All or nothing: if the unit or one scaled figure is missing, the part falls back to raw
    // values with no unit, so raw and scaled numbers never meet in one bucket.
    const bool scaled = part.unit && part.minScaled && part.maxScaled && part.sumScaled;
    const std::optional<std::string> unit = scaled ? part.unit : std::nullopt;
    const double min = scaled ? *part.minScaled : static_cast<double>(part.minValue);
    const double max = scaled ? *part.maxScaled : static_cast<double>(part.maxValue);
    const double sum = scaled ? *part.sumScaled : static_cast<double>(part.sumValue);
    if (part.chunk) {
        AddSummary(part.micros, part.count, min, max, sum, unit, part.detail);
    } else {
        // For a single message the sum is its value.
        AddSample(part.micros, sum, unit);
    }
}

void SeriesBuilder::Add(std::int64_t micros, const SeriesBucket& part,
                        const std::optional<std::string>& unit, bool summarized) {
    InUnit& in = units_[unit];
    // Bucket starts count from since, not from the clock: with a width of 60 s, a message 130 s
    // after since goes to the bucket at 120 s. Callers ensure that micros is not before since, so
    // the division rounds down.
    const std::int64_t start = query_.sinceMicros + (micros - query_.sinceMicros) / width_ * width_;
    auto [it, made] = in.buckets.try_emplace(start, part);
    // try_emplace has already stored the part when the bucket is new; adding it again would count
    // it twice.
    if (!made) {
        SeriesBucket& bucket = it->second;
        bucket.count += part.count;
        bucket.min = std::min(bucket.min, part.min);
        bucket.max = std::max(bucket.max, part.max);
        bucket.sum += part.sum;
    }
    in.newest = std::max(in.newest, micros);
    in.count += part.count;
    if (summarized) in.summarized += part.count;
}

SeriesBuilder::Result SeriesBuilder::Finish() const {
    Result result;
    result.withoutDetail = withoutDetail_;
    // Values of different units cannot share an axis, so one unit is shown: the one with the
    // latest message, for instance the new unit after a change of calibration. On a tie the first
    // in the map wins.
    const auto newest = std::max_element(units_.begin(), units_.end(), [](auto& a, auto& b) {
        return a.second.newest < b.second.newest;
    });
    // Nothing was added; the result may still tell how many messages had no detail.
    if (newest == units_.end()) return result;
    result.unit = newest->first;
    result.buckets = newest->second.buckets;
    result.summarized = newest->second.summarized;
    for (const auto& [unit, in] : units_) {
        // The messages of units not shown are counted, so the page can say that the chart leaves
        // some out.
        if (unit != newest->first) result.otherUnits += in.count;
    }
    return result;
}

std::string SeriesJson(const SeriesBuilder& builder, const SeriesBuilder::Result& result,
                       bool truncated) {
    const SeriesQuery& query = builder.Query();
    std::string out = "{\"device\":";
    AppendJsonString(out, query.device);
    // kind is written unescaped, as ParseSeriesQuery lets through only reading and time.
    out += ",\"kind\":\"" + query.kind + "\",\"label\":";
    if (query.label.empty()) {
        out += "null";
    } else {
        AppendJsonString(out, query.label);
    }
    out += ",\"since\":\"" + FormatUtcMicros(query.sinceMicros) + "\",\"until\":\"" +
           FormatUtcMicros(query.untilMicros) + "\",\"width_s\":";
    AppendNumber(out, static_cast<double>(builder.Width()) / 1e6);
    out += ",\"unit\":";
    if (result.unit) {
        AppendJsonText(out, *result.unit);
    } else {
        out += "null";
    }
    out += ",\"other_units\":" + std::to_string(result.otherUnits) +
           ",\"summarized\":" + std::to_string(result.summarized) +
           ",\"without_detail\":" + std::to_string(result.withoutDetail) +
           ",\"truncated\":" + (truncated ? "true" : "false") + ",\"buckets\":[";
    bool first = true;
    for (const auto& [start, bucket] : result.buckets) {
        out += first ? "" : ",";
        first = false;
        out += "{\"start\":\"" + FormatUtcMicros(start) +
               "\",\"count\":" + std::to_string(bucket.count) + ",\"min\":";
        AppendNumber(out, bucket.min);
        out += ",\"mean\":";
        // The mean is worked out here, from the sum, because means of parts with different counts
        // could not be merged correctly. The count is at least 1 in every bucket.
        AppendNumber(out, bucket.sum / static_cast<double>(bucket.count), kMeanDigits);
        out += ",\"max\":";
        AppendNumber(out, bucket.max);
        out += "}";
    }
    out += "]}\n";
    return out;
}

// Takes only the result, so the range, the width and the counts of what was left out appear in the
// JSON form alone. A series without a unit ends its lines with an empty field.
std::string SeriesCsv(const SeriesBuilder::Result& result) {
    std::string out = "start,count,min,mean,max,unit\n";
    for (const auto& [start, bucket] : result.buckets) {
        out += FormatUtcMicros(start) + "," + std::to_string(bucket.count) + ",";
        AppendNumber(out, bucket.min);
        out += ",";
        AppendNumber(out, bucket.sum / static_cast<double>(bucket.count), kMeanDigits);
        out += ",";
        AppendNumber(out, bucket.max);
        out += "," + CsvField(result.unit.value_or("")) + "\n";
    }
    return out;
}

namespace {

const std::optional<std::string> kSeconds = std::string("s");

}  // namespace

void AddClockRow(SeriesBuilder& series, std::int64_t micros, std::int64_t deviceSeconds) {
    // The device tells whole seconds, so its clock was somewhere within the second it named. A
    // message saying 1,000 and received at 999.4 puts the device between 0.6 and 1.6 s ahead, with
    // 1.1 going into the mean.
    const double low = static_cast<double>(deviceSeconds) - static_cast<double>(micros) / 1e6;
    series.AddSpan(micros, low, low + 1, kSeconds);
}

namespace {

// The minutes of a day's payload that may hold messages of the series' range.
std::vector<MinuteSummary> MinutesInRange(const SeriesQuery& query, std::int64_t day,
                                          const std::string& payload) {
    std::vector<MinuteSummary> minutes = DecodeMinutes(day, payload);
    const std::int64_t first = MinuteOf(query.sinceMicros);
    minutes.erase(std::remove_if(minutes.begin(), minutes.end(),
                                 [&](const MinuteSummary& m) {
                                     // The minute since falls in is kept although it began
                                     // earlier, and the one until falls in is kept as well: a
                                     // minute's summary cannot be split.
                                     return m.minute < first || m.minute >= query.untilMicros;
                                 }),
                  minutes.end());
    return minutes;
}

}  // namespace

void AddSummaryDay(SeriesBuilder& series, const std::optional<std::string>& unit, double scale,
                   double offset, std::int64_t day, const std::string& payload) {
    DayKey key;
    key.unit = unit;
    key.scale = scale;
    key.offset = offset;
    for (const MinuteSummary& m : MinutesInRange(series.Query(), day, payload)) {
        const ChunkSummary sum = SummarizeMinute(key, m);
        SeriesBuilder::Part part;
        // Treated like a chunk without its payload: AddSummary moves a minute begun before the
        // range up to since, and detail being false adds its count to the summarized messages.
        part.chunk = true;
        part.micros = m.minute;
        part.count = sum.count;
        part.minValue = sum.minValue;
        part.maxValue = sum.maxValue;
        part.sumValue = sum.sumValue;
        part.minScaled = sum.minScaled;
        part.maxScaled = sum.maxScaled;
        part.sumScaled = sum.sumScaled;
        part.unit = unit;
        part.detail = false;
        series.AddPart(part);
    }
}

void LeaveOutSummaryDay(SeriesBuilder& series, std::int64_t day, const std::string& payload) {
    for (const MinuteSummary& m : MinutesInRange(series.Query(), day, payload)) {
        // Counted by minute, so that a day lying partly outside the range adds just the minutes
        // that touch it.
        series.LeaveOut(m.count);
    }
}

void AddClockChunk(SeriesBuilder& series, std::int64_t firstId, std::int64_t firstMicros,
                   const std::string& payload) {
    // Samples before or after the range are dropped one by one in AddSpan, so a chunk that
    // straddles since gives only the messages inside it.
    for (const Sample& sample : DecodeSamples("time", payload, firstId, firstMicros)) {
        AddClockRow(series, sample.micros, sample.value);
    }
}

}  // namespace quorvel::server::web
