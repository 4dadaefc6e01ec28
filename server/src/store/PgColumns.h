// Reading the columns of libpq results and writing the texts of parameters, for PgStore's
// statements.
#pragma once

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "store/Chunk.h"

namespace quorvel::server {

// A column's text, or nullopt for SQL NULL.
inline std::optional<std::string> PgText(const PGresult* r, int row, int column) {
    if (PQgetisnull(r, row, column)) return std::nullopt;
    return std::string(PQgetvalue(r, row, column),
                       static_cast<std::size_t>(PQgetlength(r, row, column)));
}

// Enough digits that float8 reads back the same double.
inline std::string PgReal(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// A chunk's key from the columns device, peer, channel, kind, label, unit, cal_scale and
// cal_offset, the first at index first.
inline ChunkKey PgChunkKey(const PGresult* r, int row, int first) {
    ChunkKey key;
    key.device = PgText(r, row, first).value_or("");
    key.peer = PgText(r, row, first + 1).value_or("");
    key.channel = std::atoi(PQgetvalue(r, row, first + 2));
    key.kind = PgText(r, row, first + 3).value_or("");
    key.label = PgText(r, row, first + 4);
    key.unit = PgText(r, row, first + 5);
    if (!PQgetisnull(r, row, first + 6))
        key.scale = std::strtod(PQgetvalue(r, row, first + 6), nullptr);
    if (!PQgetisnull(r, row, first + 7))
        key.offset = std::strtod(PQgetvalue(r, row, first + 7), nullptr);
    return key;
}

}  // namespace quorvel::server
