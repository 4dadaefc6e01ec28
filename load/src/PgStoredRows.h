// A server's PostgreSQL database, read while it runs, a few rows at a time.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "StoredRows.h"

namespace quorvel::load {

// Rows by id. Servers writing one database at once commit their ids out of order: every read
// starts after the highest id below which every id has been seen, and skips those seen above it
// (ids of a batch that failed and was retried are never seen: an id missing for 10 s while
// later ones are there is taken to be such a one).
class PgStoredRows final : public RowSource {
  public:
    // Throws when the database cannot be reached or has no messages table yet.
    explicit PgStoredRows(const std::string& uri);

    std::uint64_t ReadNew(OrderChecker& checker, std::int64_t visibleUs) override;

  private:
    struct Closer {
        void operator()(PGconn* c) const { PQfinish(c); }
    };
    std::unique_ptr<PGconn, Closer> connection_;
    std::int64_t below_ = 0;           // every id up to this one has been read
    std::set<std::int64_t> above_;     // ids read above below_
    std::int64_t missingSinceUs_ = 0;  // when below_ + 1 was first missing with above_ not empty
};

}  // namespace quorvel::load
