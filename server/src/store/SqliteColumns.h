// Binding and reading the optional texts of the store's SQLite statements.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

namespace quorvel::server {

inline void BindText(sqlite3_stmt* s, int index, const std::optional<std::string>& text,
                     sqlite3_destructor_type lifetime = SQLITE_TRANSIENT) {
    if (text) {
        sqlite3_bind_text(s, index, text->data(), static_cast<int>(text->size()), lifetime);
    } else {
        sqlite3_bind_null(s, index);
    }
}

inline std::optional<std::string> ColumnText(sqlite3_stmt* s, int index) {
    if (sqlite3_column_type(s, index) == SQLITE_NULL) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, index)));
}

}  // namespace quorvel::server
