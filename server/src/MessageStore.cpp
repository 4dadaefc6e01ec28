/*
 * Chooses the storage backend from the form of the database string, and builds the collecting read
 * on the streaming Read that each backend supplies.
 */
#include "MessageStore.h"

#include <sqlite3.h>

#include "Storage.h"
#ifdef QUORVEL_HAVE_POSTGRESQL
#include "PgStore.h"
#endif

namespace quorvel::server {

bool MessageRow::operator==(const MessageRow& o) const {
    return id == o.id && receivedAt == o.receivedAt && device == o.device && peer == o.peer &&
           channel == o.channel && kind == o.kind && label == o.label && value == o.value &&
           instant == o.instant && raw == o.raw && valid == o.valid && fault == o.fault &&
           scaled == o.scaled && unit == o.unit;
}

std::vector<MessageRow> MessageStore::ReadAll(const RowFilter& filter) {
    std::vector<MessageRow> rows;
    // PgStore passes one reused MessageRow to its visitor, so each row has to be copied here.
    Read(filter, [&rows](const MessageRow& row) { rows.push_back(row); });
    return rows;
}

bool IsPostgresUri(std::string_view db) {
    return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

std::unique_ptr<MessageStore> OpenStore(const std::string& db, MessageStore::Mode mode) {
    if (IsPostgresUri(db)) {
#ifdef QUORVEL_HAVE_POSTGRESQL
        return std::make_unique<PgStore>(db, mode);
#else
        // Throwing here keeps a URI from falling through to SqliteStore, which would take it for a
        // file path.
        throw StorageError("this quorvel-server was built without PostgreSQL (libpq)",
                           SQLITE_CANTOPEN);
#endif
    }
    return std::make_unique<SqliteStore>(db, mode);
}

}  // namespace quorvel::server
