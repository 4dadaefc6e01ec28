// What the web view reads from the database: rows for the pages and the devices' history. One
// per database kind: SQLite through read-only connections of its own, PostgreSQL through a pool
// of the store's read connections.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "store/MessageStore.h"
#include "web/MessageQuery.h"
#include "web/Series.h"

namespace quorvel::server::web {

class ReadSide {
  public:
    using LastSeen = ReadOnlyDatabase::LastSeen;
    using InvalidCount = ReadOnlyDatabase::InvalidCount;
    using Activity = ReadOnlyDatabase::Activity;

    // The rows of a query, taken a page at a time so that a large answer need not be held
    // whole. Rows stored after it was made are not in it.
    class Answer {
      public:
        virtual ~Answer() = default;
        // Whether older matching rows were left out by the query's limit.
        virtual bool Truncated() const = 0;
        // The next at most count rows in order of storing; fewer only at the end.
        virtual std::vector<MessageRow> Next(std::size_t count) = 0;
    };

    virtual ~ReadSide() = default;
    // Each may be called from any thread, several at once; each throws on a failed read.
    // The newest rows that match, at most query.limit of them.
    virtual std::unique_ptr<Answer> Messages(const MessageQuery& query) = 0;
    virtual std::vector<LastSeen> LastMessages() = 0;
    // Invalid rows received at or after since and before until, per device, channel and minute.
    virtual std::vector<InvalidCount> InvalidSince(const std::string& since,
                                                   const std::string& until) = 0;
    virtual std::vector<Activity> ReceivedSince(const std::string& since,
                                                const std::string& recent) = 0;
    // Adds the valid readings of the series' device and label in its range (or its time
    // messages, read one by one, for kind time): for buckets of a
    // minute or more the rows and the chunks' summaries, else the messages one by one (at most
    // MessageQuery::kMaxLimit, the newest) and the summaries of chunks whose detail is gone.
    // Returns whether older messages were left out for that limit.
    bool ReadSeries(SeriesBuilder& series);
    // True when other servers may write the database too (PostgreSQL): the devices page then
    // follows what the database received, not only this server's connections.
    virtual bool Shared() const = 0;

  protected:
    // In one read, the rows of the series' readings (withRows) and their chunks' summaries
    // (those whose detail is gone only, or all).
    virtual void AddSeriesParts(SeriesBuilder& series, bool withRows, bool detailGoneOnly) = 0;
    // In one read, the valid time messages of the series' device, rows and chunks.
    virtual void AddClockParts(SeriesBuilder& series) = 0;
};

// The read side of the --db value: a PostgreSQL URI or an SQLite path. Nothing is opened yet.
std::unique_ptr<ReadSide> OpenReadSide(const std::string& database, std::size_t connections = 4);

}  // namespace quorvel::server::web
