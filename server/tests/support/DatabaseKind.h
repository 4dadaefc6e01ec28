// The database of a test that runs on both kinds: an SQLite file, or a new database on the test
// program's own PostgreSQL server (PgServer.h) in a build with PostgreSQL tests.
#pragma once

#include <string>

#include "TempDir.h"
#ifdef QUORVEL_TEST_POSTGRESQL
#include "support/PgServer.h"
#endif

namespace quorvel::server::testing {

// kind: "sqlite" or "postgresql". The file's path in dir, or the new database's URI; "" for
// PostgreSQL in a build without it, which the test then skips.
inline std::string DatabaseOfKind(const std::string& kind, const testsupport::TempDir& dir,
                                  const std::string& file) {
    if (kind != "postgresql") return (dir / file).string();
#ifdef QUORVEL_TEST_POSTGRESQL
    return PgServer::Shared().NewDatabase();
#else
    return "";
#endif
}

}  // namespace quorvel::server::testing
