/*
 * Goes by how the --db text begins: a PostgreSQL URI gets a PgStore, anything else, even a
 * misspelt scheme, is taken as an SQLite path. A build without libpq still recognises such URIs
 * and refuses them.
 */
#include "store/OpenStore.h"

#include <sqlite3.h>

#include "store/SqliteStore.h"
#ifdef QUORVEL_HAVE_POSTGRESQL
#include "store/PgStore.h"
#endif

namespace quorvel::server {

bool IsPostgresUri(std::string_view db) {
    return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

std::unique_ptr<MessageStore> OpenStore(const std::string& db, MessageStore::Mode mode) {
    if (IsPostgresUri(db)) {
#ifdef QUORVEL_HAVE_POSTGRESQL
        return std::make_unique<PgStore>(db, mode);
#else
        throw StorageError("this quorvel-server was built without PostgreSQL (libpq)",
                           SQLITE_CANTOPEN);
#endif
    }
    return std::make_unique<SqliteStore>(db, mode);
}

}  // namespace quorvel::server
