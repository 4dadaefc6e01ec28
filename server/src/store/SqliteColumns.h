// Binding and reading the optional texts and the chunk keys of SQLite statements.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include "store/Chunk.h"

namespace quorvel::server {

inline void BindText(sqlite3_stmt* s, int index, const std::optional<std::string>& text,
                     sqlite3_destructor_type lifetime = SQLITE_TRANSIENT) {
    if (text) {
        sqlite3_bind_text(s, index, text->data(), static_cast<int>(text->size()), lifetime);
    } else {
        sqlite3_bind_null(s, index);
    }
}

// For the rows of an insert, which outlive each step: SQLite reads the values in place.
inline void BindRowText(sqlite3_stmt* s, int index, std::string_view text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

inline void BindRowText(sqlite3_stmt* s, int index, const std::string& text) {
    BindRowText(s, index, std::string_view(text));
}

inline void BindRowText(sqlite3_stmt* s, int index, const std::optional<std::string>& text) {
    BindText(s, index, text, SQLITE_STATIC);
}

inline void BindRowText(sqlite3_stmt* s, int index, const std::optional<std::string_view>& text) {
    if (text) {
        BindRowText(s, index, *text);
    } else {
        sqlite3_bind_null(s, index);
    }
}

inline std::optional<std::string> ColumnText(sqlite3_stmt* s, int index) {
    if (sqlite3_column_type(s, index) == SQLITE_NULL) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, index)));
}

// A chunk's key from the columns device, peer, channel, kind, label, unit, cal_scale and
// cal_offset, the first at index first.
inline ChunkKey ColumnChunkKey(sqlite3_stmt* s, int first) {
    ChunkKey key;
    key.device = ColumnText(s, first).value_or("");
    key.peer = ColumnText(s, first + 1).value_or("");
    key.channel = sqlite3_column_int(s, first + 2);
    key.kind = ColumnText(s, first + 3).value_or("");
    key.label = ColumnText(s, first + 4);
    key.unit = ColumnText(s, first + 5);
    key.scale = sqlite3_column_double(s, first + 6);
    key.offset = sqlite3_column_double(s, first + 7);
    return key;
}

}  // namespace quorvel::server
