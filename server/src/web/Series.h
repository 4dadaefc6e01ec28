// /api/series: a device's readings of one label over any range as buckets of equal width, each
// with its count, minimum, maximum and mean, so that a plot of a year costs what one of ten
// minutes does. Buckets of a minute or more are made of the packed chunks' summaries; finer ones
// of the messages themselves. Also its clock's offset from the receive times (kind=time), from
// the time messages themselves: a summary does not hold it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quorvel::server::web {

struct SeriesQuery {
    static constexpr std::int64_t kDefaultPoints = 1000;
    static constexpr std::int64_t kMaxPoints = 10000;

    std::string device;
    std::string kind = "reading";  // or "time"
    std::string label;             // readings only
    std::int64_t sinceMicros = 0;  // received at or after
    std::int64_t untilMicros = 0;  // received before
    std::int64_t points = kDefaultPoints;
};

// A query, or the message of a 400 answer.
struct ParsedSeriesQuery {
    std::optional<SeriesQuery> query;
    std::string error;
};

// Reads device (needed), kind (reading, the default, or time), label (needed for readings, none
// for time), since and until (the forms of /api/messages; until defaults to now and since to ten
// minutes before until) and points (1..kMaxPoints); any other parameter, a repeated one, or a
// since not before until is refused.
ParsedSeriesQuery ParseSeriesQuery(const std::multimap<std::string, std::string>& params,
                                   std::int64_t nowMicros);

struct SeriesBucket {
    std::int64_t count = 0;
    double min = 0, max = 0, sum = 0;
};

// The buckets of a query, filled from samples and chunk summaries in any order.
class SeriesBuilder {
  public:
    explicit SeriesBuilder(const SeriesQuery& query);

    const SeriesQuery& Query() const { return query_; }
    // The bucket width in microseconds: the range over the points, rounded up; a minute at
    // least once the range is over an hour, so that no more than an hour of messages is read
    // one by one.
    std::int64_t Width() const { return width_; }
    // Whether a chunk (a minute of one connection's readings) may go whole into the bucket of
    // its first message, by its summary.
    bool TakesWholeChunks() const;

    // unit: the unit of a calibrated reading (the values scaled), nullopt for raw counts. A
    // range may hold both, or several units, when a calibration came or changed: the answer is
    // in the unit of the newest values and counts the others aside.
    void AddSample(std::int64_t micros, double value, const std::optional<std::string>& unit);
    // A chunk's summary; whole: its detail is there (else --keep removed it).
    void AddSummary(std::int64_t firstMicros, std::int64_t count, double min, double max,
                    double sum, const std::optional<std::string>& unit, bool whole);
    // One message whose value lies between low and high (a clock that sends whole seconds).
    void AddSpan(std::int64_t micros, double low, double high,
                 const std::optional<std::string>& unit);
    // Messages whose detail is gone and whose summary does not give the value (time messages).
    void LeaveOut(std::int64_t count) { withoutDetail_ += count; }

    // A stored row, or a chunk's summary, as a read gives it: the scaled columns and the unit
    // set for calibrated readings.
    struct Part {
        bool chunk = false;
        std::int64_t micros = 0;  // received_at; a chunk's first
        std::int64_t count = 1;
        std::int64_t minValue = 0, maxValue = 0, sumValue = 0;
        std::optional<double> minScaled, maxScaled, sumScaled;
        std::optional<std::string> unit;
        bool detail = true;  // a chunk whose payload is kept
    };
    void AddPart(const Part& part);

    struct Result {
        std::optional<std::string> unit;
        std::map<std::int64_t, SeriesBucket>
            buckets;                     // by start, microseconds; empty ones left out
        std::int64_t otherUnits = 0;     // messages in the range in another unit, left out
        std::int64_t summarized = 0;     // messages whose detail is gone, taken from summaries
        std::int64_t withoutDetail = 0;  // messages whose detail is gone, left out
    };
    Result Finish() const;

  private:
    struct InUnit {
        std::map<std::int64_t, SeriesBucket> buckets;
        std::int64_t newest = 0;
        std::int64_t count = 0;
        std::int64_t summarized = 0;
    };
    void Add(std::int64_t micros, const SeriesBucket& part, const std::optional<std::string>& unit,
             bool summarized);

    SeriesQuery query_;
    std::int64_t width_;
    std::map<std::optional<std::string>, InUnit> units_;
    std::int64_t withoutDetail_ = 0;
};

// The time messages of a chunk's payload (Chunk.h) into series: the device's clock less the
// receive time, in seconds, as the span of the second the device sent.
void AddClockChunk(SeriesBuilder& series, std::int64_t firstId, std::int64_t firstMicros,
                   const std::string& payload);
// A time message's row the same way.
void AddClockRow(SeriesBuilder& series, std::int64_t micros, std::int64_t deviceSeconds);

// A day of folded summaries (SummaryDays.h) into series: the summaries of its minutes in the
// range, each in the bucket of its minute's start. unit, scale and offset: the day's
// calibration (no unit: raw counts).
void AddSummaryDay(SeriesBuilder& series, const std::optional<std::string>& unit, double scale,
                   double offset, std::int64_t day, const std::string& payload);
// The same for time messages, which a summary does not give the offset of: they are counted as
// left out.
void LeaveOutSummaryDay(SeriesBuilder& series, std::int64_t day, const std::string& payload);

// The answer as JSON, and as CSV (one line per bucket). truncated: older messages were left out
// (a range read message by message, which holds more than that read takes).
std::string SeriesJson(const SeriesBuilder& builder, const SeriesBuilder::Result& result,
                       bool truncated);
std::string SeriesCsv(const SeriesBuilder::Result& result);

}  // namespace quorvel::server::web
