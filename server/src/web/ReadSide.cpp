/*
 * Serves the web view's reads from SQLite or PostgreSQL behind one interface; OpenReadSide chooses
 * by the form of the database value. A message query comes back as an Answer, which the caller
 * drains with Next until a page is empty. SQLite opens connections as reads need them and pages an
 * answer straight from the database unless packed messages must be merged in. PostgreSQL borrows a
 * pooled connection through Use and holds an answer whole in memory under one of a fixed number of
 * slots. ReadSeries feeds a SeriesBuilder from either kind, taking single messages or stored
 * summaries by the width of its buckets.
 */
#include "web/ReadSide.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "common/TimeBound.h"
#include "store/Chunk.h"
#include "store/OpenStore.h"
#include "store/SummaryDays.h"
#ifdef QUORVEL_HAVE_POSTGRESQL
#include "store/PgStore.h"
#endif

namespace quorvel::server::web {

namespace {

// SQLite: the answer's range is fixed first, on a connection of its own, then read in pages.
class SqliteAnswer final : public ReadSide::Answer {
  public:
    SqliteAnswer(const std::string& path, const MessageQuery& query)
        : db_(path), query_(query), range_(db_.Range(query_)) {}
    bool Truncated() const override { return range_.truncated; }
    std::vector<MessageRow> Next(std::size_t count) override {
        // after_ is empty for the first page and then names the last row handed out. The key pairs
        // the time with the id, since rows may share a received time and the time alone would not
        // say where the page ended.
        std::vector<MessageRow> rows = db_.Page(query_, range_, after_, count);
        // An empty page leaves the key as it was, so a call past the end asks again from the same
        // place.
        if (!rows.empty())
            after_ = ReadOnlyDatabase::RowKey{rows.back().receivedAt, rows.back().id};
        return rows;
    }

  private:
    // Members are initialised in this order: range_ is computed from db_ and query_, so it has to
    // stay below both.
    ReadOnlyDatabase db_;
    MessageQuery query_;
    ReadOnlyDatabase::AnswerRange range_;
    std::optional<ReadOnlyDatabase::RowKey> after_;
};

// At most `count` answers held whole at once: what they hold is bounded by that many, however
// many requests come together. A request waits for a free one; an answer whose reader stalls
// gives its slot back at the web view's write time-out.
class AnswerSlots : public std::enable_shared_from_this<AnswerSlots> {
  public:
    // Frees its slot when it goes.
    class Slot {
      public:
        // Holding the slots by shared_ptr keeps them alive until the last answer is gone, even
        // when that answer outlives the read side that made it.
        explicit Slot(std::shared_ptr<AnswerSlots> slots) : slots_(std::move(slots)) {}
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { slots_->Give(); }

      private:
        std::shared_ptr<AnswerSlots> slots_;
    };

    explicit AnswerSlots(std::size_t count) : free_(count) {}

    // Blocks without a time limit until a slot is free. shared_from_this needs the object to be
    // owned by a shared_ptr already, so AnswerSlots must be made with make_shared, as PgReadSide
    // does.
    std::unique_ptr<Slot> Take() {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [&] { return free_ > 0; });
        --free_;
        return std::make_unique<Slot>(shared_from_this());
    }

  private:
    void Give() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++free_;
        freed_.notify_one();
    }

    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t free_;
};

// An answer read whole, handed out a page at a time; slot, when given, is held until it goes.
class HeldAnswer final : public ReadSide::Answer {
  public:
    HeldAnswer(std::vector<MessageRow> rows, bool truncated,
               std::unique_ptr<AnswerSlots::Slot> slot = nullptr)
        : rows_(std::move(rows)), truncated_(truncated), slot_(std::move(slot)) {}
    HeldAnswer(const HeldAnswer&) = delete;
    HeldAnswer& operator=(const HeldAnswer&) = delete;
    // Each request thread has an allocator arena of its own, which keeps the pages of an
    // answer freed in it: with many threads that came to gigabytes (2.3 GB for 60 answers of
    // 30,000 rows). The pages go back to the system once the rows are gone.
    ~HeldAnswer() override {
        // Members are destroyed only after this body has run, so the rows are dropped by hand
        // first; otherwise the trim would come while they were still held.
        rows_ = {};
        malloc_trim(0);
    }
    bool Truncated() const override { return truncated_; }
    // Rows are moved out, not copied, so a row can be handed out once. With 2,500 rows and a count
    // of 1,000 the calls give 1,000, 1,000 and 500 rows, then empty pages, because end is clamped
    // to the size and next_ stays there.
    std::vector<MessageRow> Next(std::size_t count) override {
        const std::size_t end = std::min(rows_.size(), next_ + count);
        std::vector<MessageRow> page(std::make_move_iterator(rows_.begin() + next_),
                                     std::make_move_iterator(rows_.begin() + end));
        next_ = end;
        return page;
    }

  private:
    std::vector<MessageRow> rows_;
    bool truncated_;
    std::size_t next_ = 0;
    // Null for SQLite answers. It is released after the destructor's body, so a waiting request
    // gets the slot once these rows have been dropped and the trim has run.
    std::unique_ptr<AnswerSlots::Slot> slot_;
};

// SQLite: a read-only connection per request, which WAL lets run beside the writer.
class SqliteReadSide final : public ReadSide {
  public:
    explicit SqliteReadSide(std::string path) : path_(std::move(path)) {}
    std::unique_ptr<Answer> Messages(const MessageQuery& query) override {
        // Rows alone are read a page at a time; packed messages are merged in by a read of the
        // whole answer, at most query.limit rows.
        ReadOnlyDatabase db(path_);
        // This connection serves the check and the whole read; a paged answer opens another of its
        // own, which has to live as long as the answer does.
        if (db.HasPacked(query)) {
            bool truncated = false;
            std::vector<MessageRow> rows = db.Messages(query, truncated);
            return std::make_unique<HeldAnswer>(std::move(rows), truncated);
        }
        return std::make_unique<SqliteAnswer>(path_, query);
    }
    // The connection is a temporary that closes at the end of the statement, after the result has
    // been built. The four reads below work the same way.
    std::vector<LastSeen> LastMessages() override { return ReadOnlyDatabase(path_).LastMessages(); }
    std::vector<InvalidCount> InvalidSince(const std::string& since,
                                           const std::string& until) override {
        return ReadOnlyDatabase(path_).InvalidSince(since, until);
    }
    std::vector<Activity> ReceivedSince(const std::string& since,
                                        const std::string& recent) override {
        return ReadOnlyDatabase(path_).ReceivedSince(since, recent);
    }
    bool Shared() const override { return false; }

  protected:
    void AddSeriesParts(SeriesBuilder& series, bool withRows, bool detailGoneOnly) override {
        ReadOnlyDatabase(path_).AddSeriesParts(series, withRows, detailGoneOnly);
    }
    void AddClockParts(SeriesBuilder& series) override {
        ReadOnlyDatabase(path_).AddClockParts(series);
    }

  private:
    std::string path_;
};

#ifdef QUORVEL_HAVE_POSTGRESQL
// PostgreSQL: at most `size` read connections of the store's, made when first needed and kept;
// a request waits for a free one. A connection that failed is made again at its next use.
class PgReadSide final : public ReadSide {
  public:
    PgReadSide(std::string uri, std::size_t size)
        : uri_(std::move(uri)), size_(size), answers_(std::make_shared<AnswerSlots>(size)) {}

    std::unique_ptr<Answer> Messages(const MessageQuery& query) override {
        // Read whole (the store's newest first, packed messages merged in) and held until sent:
        // as many at once as there are read connections.
        std::unique_ptr<AnswerSlots::Slot> slot = answers_->Take();
        RowFilter filter;
        filter.device = query.device;
        filter.since = query.since;
        filter.until = query.until;
        filter.kind = query.kind;
        filter.label = query.label;
        std::vector<MessageRow> rows;
        Use([&](PgStore& store) {
            // One row more than the limit is asked for, to learn whether older ones exist without
            // a second query. With a limit of 500, 501 rows mean truncated and 500 or fewer mean
            // complete.
            rows = store.ReadNewest(filter, query.valid, static_cast<std::size_t>(query.limit) + 1);
        });
        const bool truncated = rows.size() > static_cast<std::size_t>(query.limit);
        // Rows are in order of storing, so the surplus one, the oldest, is at the front.
        if (truncated) rows.erase(rows.begin());
        return std::make_unique<HeldAnswer>(std::move(rows), truncated, std::move(slot));
    }

    std::vector<LastSeen> LastMessages() override {
        // Packed messages count as the rows they stand for.
        const std::string withChunks =
            "SELECT device, channel, " + Time("max(at)") +
            " FROM (SELECT device, COALESCE(channel, -1) AS channel, max(received_at) AS at "
            "FROM messages GROUP BY 1, 2 UNION ALL SELECT device, channel, "
            "max(to_timestamp(last_us / 1000000.0)) FROM chunks WHERE payload IS NOT NULL "
            "GROUP BY 1, 2) AS newest GROUP BY 1, 2";
        const std::string rowsOnly = "SELECT device, COALESCE(channel, -1), " +
                                     Time("max(received_at)") + " FROM messages GROUP BY 1, 2";
        std::vector<PgStore::Tuple> found;
        try {
            found = Select(withChunks, {});
        } catch (const StorageError&) {
            // Reached after Use has already tried the first query twice. If the cause was a lost
            // server and not a missing table, this query fails as well and its error goes to the
            // caller.
            found = Select(rowsOnly, {});  // a database of the version before chunks
        }
        std::vector<LastSeen> out;
        for (const auto& t : found) {
            out.push_back({*t[0], std::stoi(*t[1]), FromPgTime(t[2].value_or(""))});
        }
        return out;
    }

    std::vector<InvalidCount> InvalidSince(const std::string& since,
                                           const std::string& until) override {
        std::vector<InvalidCount> out;
        // The minute is cut in UTC, so the groups do not depend on the session's time zone: rows
        // received at 12:34:05 and 12:34:59 both count under T12:34.
        for (const auto& t :
             Select("SELECT device, COALESCE(channel, -1), to_char(date_trunc('minute', "
                    "received_at AT TIME ZONE 'UTC'), 'YYYY-MM-DD\"T\"HH24:MI'), count(*) "
                    "FROM messages WHERE received_at >= $1::timestamptz AND received_at < "
                    "$2::timestamptz AND NOT valid GROUP BY 1, 2, 3",
                    {Bound(since), Bound(until)})) {
            out.push_back({*t[0], std::stoi(*t[1]), *t[2], std::stoll(*t[3])});
        }
        return out;
    }

    std::vector<Activity> ReceivedSince(const std::string& since,
                                        const std::string& recent) override {
        std::vector<Activity> out;
        // since decides which rows are seen at all, recent only which of them are counted. A
        // channel with rows after since but none after recent is therefore still listed, with a
        // count of 0 and its newest time.
        for (const auto& t :
             Select("SELECT device, COALESCE(channel, -1), count(*) FILTER (WHERE received_at >= "
                    "$2::timestamptz), " +
                        Time("max(received_at)") +
                        " FROM messages WHERE received_at >= $1::timestamptz GROUP BY 1, 2",
                    {Bound(since), Bound(recent)})) {
            out.push_back(
                {*t[0], std::stoi(*t[1]), std::stoll(*t[2]), FromPgTime(t[3].value_or(""))});
        }
        return out;
    }

    bool Shared() const override { return true; }

  protected:
    void AddSeriesParts(SeriesBuilder& series, bool withRows, bool detailGoneOnly) override {
        const SeriesQuery& query = series.Query();
        // Chunks lie within one minute: one that began in the minute before since may hold
        // messages of the range.
        // Days of folded summaries give their day_us, calibration and payload.
        std::string sql;
        // The branches of the union share twelve columns, the first telling them apart: 0 a row, 1
        // a chunk, 2 a folded day. A row fills the summary columns as a chunk of one, with its
        // value as minimum, maximum and sum. The typed NULL::bytea lets the payload column of the
        // days match whichever branch comes first.
        if (withRows) {
            sql =
                "SELECT 0, (extract(epoch FROM received_at) * 1000000)::bigint, 1, value, "
                "value, value, scaled, scaled, scaled, unit, true, NULL::bytea FROM messages "
                "WHERE received_at >= $7::timestamptz AND received_at < $8::timestamptz AND "
                "kind = 'reading' AND valid AND device = $1 AND label = $2 UNION ALL ";
        }
        // The two lower bounds work together. For a since of 12:00:30, first_us may go back to
        // 12:00:00, and last_us then drops chunks that ended before the range: one lasting from
        // 12:00:10 to 12:00:50 is taken, one ending at 12:00:20 is not.
        sql +=
            "SELECT 1, first_us, count, min_value, max_value, sum_value, min_scaled, "
            "max_scaled, sum_scaled, unit, payload IS NOT NULL, NULL::bytea FROM chunks WHERE "
            "device = $1 AND kind = 'reading' AND label = $2 AND first_us >= $3::bigint AND "
            "first_us < $4::bigint AND last_us >= $5::bigint";
        // Chunks that still have their payload reach the series through Messages in this case, so
        // taking their summaries too would count those messages twice.
        if (detailGoneOnly) sql += " AND payload IS NULL";
        // A day is taken from the start of the day since falls in, as its payload may hold minutes
        // of the range; AddSummaryDay drops the minutes outside it. Columns 6 and 7 carry the
        // calibration here, not a scaled minimum and maximum.
        sql +=
            " UNION ALL SELECT 2, day_us, 0, 0, 0, 0, cal_scale, cal_offset, NULL, unit, false, "
            "payload FROM summary_days WHERE device = $1 AND kind = 'reading' AND label = $2 AND "
            "day_us >= $6::bigint AND day_us < $4::bigint";
        // The order is that of $1 to $6 in the statement.
        std::vector<std::optional<std::string>> params = {
            query.device,
            query.label,
            std::to_string(MinuteOf(query.sinceMicros)),
            std::to_string(query.untilMicros),
            std::to_string(query.sinceMicros),
            std::to_string(DayOf(query.sinceMicros)),
        };
        // $7 and $8 occur only in the branch for rows. PostgreSQL refuses a statement given more
        // parameters than it names, so they are added under the same condition as that branch.
        if (withRows) {
            params.push_back(Bound(FormatUtcMicros(query.sinceMicros)));
            params.push_back(Bound(FormatUtcMicros(query.untilMicros)));
        }
        // A NULL stays absent and does not become 0: AddPart uses the scaled values only when all
        // of them are there.
        const auto real = [](const std::optional<std::string>& text) -> std::optional<double> {
            if (!text) return std::nullopt;
            return std::stod(*text);
        };
        for (const auto& t : Select(sql, params)) {
            if (*t[0] == "2") {
                // A day unfolds into one part per minute, so it skips the Part built below. A
                // calibration that is NULL is passed on as scale 0 and offset 0.
                AddSummaryDay(series, t[9], std::stod(t[6].value_or("0")),
                              std::stod(t[7].value_or("0")), std::stoll(*t[1]),
                              FromHexBytes(t[11]->data(), t[11]->size()));
                continue;
            }
            SeriesBuilder::Part part;
            part.chunk = *t[0] == "1";
            part.micros = std::stoll(*t[1]);
            part.count = std::stoll(*t[2]);
            part.minValue = std::stoll(*t[3]);
            part.maxValue = std::stoll(*t[4]);
            part.sumValue = std::stoll(*t[5]);
            part.minScaled = real(t[6]);
            part.maxScaled = real(t[7]);
            part.sumScaled = real(t[8]);
            part.unit = t[9];
            part.detail = *t[10] == "t";
            series.AddPart(part);
        }
    }

    void AddClockParts(SeriesBuilder& series) override {
        const SeriesQuery& query = series.Query();
        // The third column is the device's time for a row but the number of messages for a chunk.
        // first_id and the payload serve to decode a chunk and are filler for rows.
        const std::string sql =
            "SELECT 0, (extract(epoch FROM received_at) * 1000000)::bigint, value, 0, NULL FROM "
            "messages WHERE received_at >= $5::timestamptz AND received_at < $6::timestamptz AND "
            "kind = 'time' AND valid AND device = $1 UNION ALL SELECT 1, first_us, count, "
            "first_id, payload FROM chunks WHERE device = $1 AND kind = 'time' AND "
            "first_us >= $2::bigint AND first_us < $3::bigint AND last_us >= $4::bigint "
            "UNION ALL SELECT 2, day_us, 0, 0, payload FROM summary_days WHERE device = $1 AND "
            "kind = 'time' AND label IS NULL AND day_us >= $7::bigint AND day_us < $3::bigint";
        const std::vector<std::optional<std::string>> params = {
            query.device,
            std::to_string(MinuteOf(query.sinceMicros)),
            std::to_string(query.untilMicros),
            std::to_string(query.sinceMicros),
            Bound(FormatUtcMicros(query.sinceMicros)),
            Bound(FormatUtcMicros(query.untilMicros)),
            std::to_string(DayOf(query.sinceMicros)),
        };
        for (const auto& t : Select(sql, params)) {
            if (*t[0] == "0") {
                AddClockRow(series, std::stoll(*t[1]), std::stoll(*t[2]));
            } else if (*t[0] == "2") {
                // A clock series needs each message's own device time beside its time of receipt.
                // Folded days hold counts per minute instead, so their messages are reported as
                // left out and not drawn.
                LeaveOutSummaryDay(series, std::stoll(*t[1]),
                                   FromHexBytes(t[4]->data(), t[4]->size()));
            } else if (!t[4]) {
                // A chunk without its payload cannot be decoded into single times either; its
                // stored count, in the third column, goes to the same tally.
                series.LeaveOut(std::stoll(*t[2]));
            } else {
                AddClockChunk(series, std::stoll(*t[3]), std::stoll(*t[1]),
                              FromHexBytes(t[4]->data(), t[4]->size()));
            }
        }
    }

  private:
    static std::string Time(const std::string& column) {
        // The era mark at the end tells years before 1 from later ones, which YYYY alone writes
        // alike: 2024-05-01T12:00:00.000000ZAD. FromPgTime turns the text into the form the rest
        // of the web view uses.
        return "to_char(" + column + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"BC')";
    }
    static std::string Bound(std::string text) {
        // PostgreSQL reads a timestamptz without a zone in the session's time zone, so a bound
        // that lacks the Z gets one.
        if (!text.empty() && text.back() != 'Z') text += 'Z';
        return ToPgTime(text);
    }

    std::vector<PgStore::Tuple> Select(const std::string& sql,
                                       const std::vector<std::optional<std::string>>& params) {
        std::vector<PgStore::Tuple> out;
        // Assigned, not appended: Use may run this a second time, and the result must then replace
        // what the first run left.
        Use([&](PgStore& store) { out = store.Select(sql.c_str(), params); });
        return out;
    }

    // Runs read on a connection of the pool, once more on a new one when it was lost.
    template <typename Read>
    void Use(Read read) {
        std::unique_ptr<PgStore> store = Take();
        try {
            // read can run twice, so it must be repeatable and overwrite its results; the callers
            // here assign to a local variable.
            read(*store);
        } catch (const StorageError&) {
            // A connection lost (a restart of PostgreSQL) is made again by the next call.
            Give(std::move(store));
            store = Take();
            read(*store);
        } catch (...) {
            // Other failures are not tried again: the connection goes back to the pool and the
            // exception passes on.
            Give(std::move(store));
            throw;
        }
        Give(std::move(store));
    }

    std::unique_ptr<PgStore> Take() {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [&] { return !idle_.empty() || made_ < size_; });
        // A connection lying idle is preferred to a new one, so the pool grows only when requests
        // really overlap. The one returned last is taken first.
        if (!idle_.empty()) {
            auto store = std::move(idle_.back());
            idle_.pop_back();
            return store;
        }
        // The place is reserved under the lock, before connecting, so threads arriving together
        // cannot go past size_. Connecting itself runs unlocked, so others can take and return
        // connections meanwhile.
        ++made_;
        lock.unlock();
        try {
            return std::make_unique<PgStore>(uri_, MessageStore::Mode::kRead);
        } catch (...) {
            lock.lock();
            // A failed attempt gives up its reservation and wakes a waiter, which may now try to
            // connect itself.
            --made_;
            freed_.notify_one();
            throw;
        }
    }

    void Give(std::unique_ptr<PgStore> store) {
        if (!store) return;
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(store));
        freed_.notify_one();
    }

    std::string uri_;
    std::size_t size_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<PgStore>> idle_;
    // Raised before a connection is made and lowered when making it fails. Connections lying in
    // idle_ remain counted.
    std::size_t made_ = 0;
    std::shared_ptr<AnswerSlots> answers_;
};
#endif

}  // namespace

// Takes one of three ways. Time messages go through AddClockParts; buckets of a minute or more
// take everything in one read with summaries; narrower buckets take messages singly, since a
// chunk's summary can span several buckets and would be put whole into one. Only the last way has
// a limit, so the others return false.
bool ReadSide::ReadSeries(SeriesBuilder& series) {
    if (series.Query().kind == "time") {
        AddClockParts(series);
        return false;
    }
    if (series.TakesWholeChunks()) {
        AddSeriesParts(series, true, false);
        return false;
    }
    const SeriesQuery& query = series.Query();
    MessageQuery messages;
    messages.device = query.device;
    messages.label = query.label;
    messages.kind = "reading";
    messages.valid = true;
    messages.since = FormatUtcMicros(query.sinceMicros);
    messages.until = FormatUtcMicros(query.untilMicros);
    messages.limit = MessageQuery::kMaxLimit;
    const std::unique_ptr<Answer> answer = Messages(messages);
    // Pages of 1,000 keep a large SQLite answer from being in memory whole; the loop ends at the
    // first empty page.
    for (auto rows = answer->Next(1000); !rows.empty(); rows = answer->Next(1000)) {
        for (const MessageRow& row : rows) {
            const auto micros = ParseUtcMicros(row.receivedAt);
            // A row without a value or with a time that cannot be parsed has no place in a series
            // and is passed over.
            if (!micros || !row.value) continue;
            SeriesBuilder::Part part;
            part.micros = *micros;
            part.minValue = part.maxValue = part.sumValue = *row.value;
            part.minScaled = part.maxScaled = part.sumScaled = row.scaled;
            part.unit = row.unit;
            series.AddPart(part);
        }
    }
    // Adds what Messages could not give: chunks whose payload is gone, and folded days. These
    // still come as whole minutes, put into the bucket of their start.
    AddSeriesParts(series, false, true);
    return answer->Truncated();
}

std::unique_ptr<ReadSide> OpenReadSide(const std::string& database, std::size_t connections) {
    // connections matters to PostgreSQL alone. In a build without it, a PostgreSQL URI is refused
    // here and not mistaken for the path of an SQLite file.
    if (IsPostgresUri(database)) {
#ifdef QUORVEL_HAVE_POSTGRESQL
        return std::make_unique<PgReadSide>(database, connections);
#else
        (void)connections;
        throw std::runtime_error("this quorvel-server was built without PostgreSQL (libpq)");
#endif
    }
    return std::make_unique<SqliteReadSide>(database);
}

}  // namespace quorvel::server::web
