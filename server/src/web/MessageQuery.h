// The filters of /api/messages, read from query parameters, and the read-only
// database connection that answers them.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/MessageStore.h"
#include "store/SqliteRows.h"
#include "web/Series.h"

namespace quorvel::server::web {

struct MessageQuery {
    static constexpr std::int64_t kDefaultLimit = 10000;
    static constexpr std::int64_t kMaxLimit = 100000;

    std::optional<std::string> device;
    std::optional<std::string> since;  // received_at >= since, in received_at's text form
    std::optional<std::string> until;  // received_at < until
    std::optional<std::string> kind;
    std::optional<std::string> label;
    std::optional<bool> valid;
    std::int64_t limit = kDefaultLimit;
};

// A query, or the message of a 400 answer.
struct ParsedQuery {
    std::optional<MessageQuery> query;
    std::string error;
};

// Reads device, since, until (the times of export: absolute, with an offset, or "-1h"), kind,
// label, valid and limit; any other parameter, a repeated one, a time that is not one, an
// unknown kind or label, or a limit outside 1..kMaxLimit is refused.
ParsedQuery ParseMessageQuery(const std::multimap<std::string, std::string>& params);

// Reads the database through a connection of its own, opened read-only; one per thread.
class ReadOnlyDatabase {
  public:
    explicit ReadOnlyDatabase(const std::string& path);

    // The newest rows that match, at most query.limit, in order of storing; truncated
    // tells whether older matching rows were left out.
    std::vector<MessageRow> Messages(const MessageQuery& query, bool& truncated);
    // Whether packed messages may be among those of query.
    bool HasPacked(const MessageQuery& query);

    // The same answer a page at a time, so that a large one is never held whole: Range()
    // finds its first and last row (by received_at, then id), Page() reads the rows after a
    // key up to the last one. Rows stored meanwhile are not in it.
    struct RowKey {
        std::string receivedAt;
        std::int64_t id = 0;
    };
    struct AnswerRange {
        std::optional<RowKey> first, last;  // both unset when nothing matches
        bool truncated = false;
    };
    // Range and Page read rows only: an answer with packed messages (HasPacked) is read by
    // Messages.
    AnswerRange Range(const MessageQuery& query);
    // At most count rows of the range after `after` (from its first row when unset), in order.
    std::vector<MessageRow> Page(const MessageQuery& query, const AnswerRange& range,
                                 const std::optional<RowKey>& after, std::size_t count);

    // Per device and channel: the time of the newest row (channel -1: rows without one).
    struct LastSeen {
        std::string device;
        int channel;
        std::string receivedAt;
    };
    std::vector<LastSeen> LastMessages();
    // Invalid rows received at or after since, per device, channel and minute ("YYYY-MM-DDTHH:MM").
    struct InvalidCount {
        std::string device;
        int channel;
        std::string minute;
        std::int64_t count;
    };
    std::vector<InvalidCount> InvalidSince(const std::string& since, const std::string& until);
    // Per device and channel, of the rows received at or after since: how many were received at
    // or after recent, and the newest time.
    struct Activity {
        std::string device;
        int channel;
        std::int64_t recent;
        std::string newest;
    };
    std::vector<Activity> ReceivedSince(const std::string& since, const std::string& recent);

    // Adds to series, in one read: the valid readings of its device and label that are rows
    // (withRows), and the summaries of their chunks (those whose detail is gone only, or all).
    void AddSeriesParts(SeriesBuilder& series, bool withRows, bool detailGoneOnly);
    // Adds to series, in one read, the valid time messages of its device: rows and chunks.
    void AddClockParts(SeriesBuilder& series);

  private:
    // The rows that match query and the fixed condition extra (parameters ?7 to ?10 bound
    // from lower and upper), in order, count at most, after skipping offset.
    std::vector<MessageRow> Select(const MessageQuery& query, const std::string& extra,
                                   const char* order, std::int64_t count, std::int64_t offset,
                                   const std::optional<RowKey>& lower,
                                   const std::optional<RowKey>& upper);

    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    struct Finalizer {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;
    // sql with @rows, @at and @last (the received_at text of the largest @at) for where and how
    // the database keeps its rows (SqliteRows).
    std::string Fill(std::string sql) const;
    void Prepare(Statement& statement, const std::string& sql);
    // sql of a series, with ?1 its device, ?2 its label, ?3 the minute of since, ?4 until and
    // ?7 since in microseconds, ?5 and ?6 since and until in received_at's form.
    void PrepareSeries(Statement& statement, const std::string& sql, const SeriesQuery& query);
    // Gives take the packed messages that match query, the latest chunks first, until
    // oldestKept (the oldest of the rows that take keeps, once it keeps enough) is newer than
    // every message of the chunks left.
    // The chunks that may hold messages of query, with columns and the fixed tail (an order, a
    // limit) of the query, prepared and bound.
    void PreparePacked(const MessageQuery& query, const char* columns, const char* tail,
                       Statement& statement);
    void TakePacked(const MessageQuery& query, const std::function<void(MessageRow)>& take,
                    const std::function<const MessageRow*()>& oldestKept);

    std::unique_ptr<sqlite3, Closer> db_;
    SqliteRows rows_ = SqliteRows::Text();
    bool hasChunks_ = false;  // false for a database of an earlier version
    bool hasDays_ = false;    // the same for summary_days
};

}  // namespace quorvel::server::web
