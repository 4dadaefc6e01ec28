// The choice between the storage backends, by the --db value: above both, so that neither
// backend nor anything below them includes the other.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "store/MessageStore.h"

namespace quorvel::server {

// True for a libpq connection URI (postgresql://... or postgres://...).
bool IsPostgresUri(std::string_view db);

// A PgStore for a connection URI, else a SqliteStore for the path. Throws StorageError.
std::unique_ptr<MessageStore> OpenStore(const std::string& db,
                                        MessageStore::Mode mode = MessageStore::Mode::kWrite);

}  // namespace quorvel::server
