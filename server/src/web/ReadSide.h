// What the web view reads from the database: rows for the pages and the devices' history. One
// per database kind: SQLite through read-only connections of its own, PostgreSQL through a pool
// of the store's read connections.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "store/MessageStore.h"
#include "web/MessageQuery.h"

namespace quorvel::server::web {

class ReadSide {
  public:
    using LastSeen = ReadOnlyDatabase::LastSeen;
    using InvalidCount = ReadOnlyDatabase::InvalidCount;
    using Activity = ReadOnlyDatabase::Activity;

    virtual ~ReadSide() = default;
    // Each may be called from any thread, several at once; each throws on a failed read.
    virtual std::vector<MessageRow> Messages(const MessageQuery& query, bool& truncated) = 0;
    virtual std::vector<LastSeen> LastMessages() = 0;
    virtual std::vector<InvalidCount> InvalidSince(const std::string& since) = 0;
    virtual std::vector<Activity> ReceivedSince(const std::string& since,
                                                const std::string& recent) = 0;
    // True when other servers may write the database too (PostgreSQL): the devices page then
    // follows what the database received, not only this server's connections.
    virtual bool Shared() const = 0;
};

// The read side of the --db value: a PostgreSQL URI or an SQLite path. Nothing is opened yet.
std::unique_ptr<ReadSide> OpenReadSide(const std::string& database, std::size_t connections = 4);

}  // namespace quorvel::server::web
