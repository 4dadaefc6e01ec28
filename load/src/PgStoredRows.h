// A server's PostgreSQL database, read while it runs, a few rows at a time.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string>

#include "StoredRows.h"

namespace quorvel::load {

// Rows by id. One server writes one COPY at a time, so ids become visible in their order; with
// several servers writing at once a later id may commit first and this would skip the earlier.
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
    std::int64_t lastId_ = 0;
};

}  // namespace quorvel::load
