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
    std::vector<InvalidCount> InvalidSince(const std::string& since);

  private:
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    struct Finalizer {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;
    void Prepare(Statement& statement, const std::string& sql);
    // Gives take the packed messages that match query, the latest chunks first, until
    // oldestKept (the oldest of the rows that take keeps, once it keeps enough) is newer than
    // every message of the chunks left.
    void TakePacked(const MessageQuery& query, const std::function<void(MessageRow)>& take,
                    const std::function<const MessageRow*()>& oldestKept);

    std::unique_ptr<sqlite3, Closer> db_;
    bool hasChunks_ = false;  // false for a database of an earlier version
};

}  // namespace quorvel::server::web
