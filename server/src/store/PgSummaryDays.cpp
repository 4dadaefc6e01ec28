// PgStore's days of folded summaries (SummaryDays.h).
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/PgColumns.h"
#include "store/PgStore.h"

namespace quorvel::server {

namespace {

// Reads a column in libpq's text format as a decimal integer. PQgetvalue gives an empty string for
// NULL, which comes out as 0, so this suits columns that are NOT NULL or a coalesced sum.
std::int64_t Integer(const PGresult* r, int row, int column) {
    return std::strtoll(PQgetvalue(r, row, column), nullptr, 10);
}

// The NULL test has to come first: PQgetvalue returns an empty string for NULL, and strtod would
// turn that into 0.0, so a count without a unit would look like a reading scaled to zero.
std::optional<double> OptionalReal(const PGresult* r, int row, int column) {
    if (PQgetisnull(r, row, column)) return std::nullopt;
    return std::strtod(PQgetvalue(r, row, column), nullptr);
}

// A chunk without its detail from the columns FoldSummaries selects.
SummaryChunk ReadSummaryChunk(const PGresult* r, int i) {
    // The positions follow the select list in FoldSummaries: 0 is first_id, 1 to 8 are the eight
    // key columns from device to cal_offset, and 9 to 17 are the summary. A column added there
    // shifts the numbers here.
    SummaryChunk c;
    c.id = Integer(r, i, 0);
    c.key = PgChunkKey(r, i, 1);
    ChunkSummary& sum = c.summary;
    sum.count = Integer(r, i, 9);
    sum.firstMicros = Integer(r, i, 10);
    sum.lastMicros = Integer(r, i, 11);
    sum.minValue = Integer(r, i, 12);
    sum.maxValue = Integer(r, i, 13);
    sum.sumValue = Integer(r, i, 14);
    sum.minScaled = OptionalReal(r, i, 15);
    sum.maxScaled = OptionalReal(r, i, 16);
    sum.sumScaled = OptionalReal(r, i, 17);
    return c;
}

// The key's columns as parameters: device, channel, kind, label, unit, cal_scale, cal_offset.
void AddKey(const DayKey& key, std::vector<std::string>& texts, std::vector<bool>& nulls) {
    // texts and nulls run in parallel, entry i of both describing parameter $i+1, so they have to
    // grow together. The empty strings are placeholders for values whose null flag is set.
    texts.insert(texts.end(),
                 {key.device, std::to_string(key.channel), key.kind, key.label.value_or(""),
                  key.unit.value_or(""), PgReal(key.scale), PgReal(key.offset)});
    // One flag covers unit, cal_scale and cal_offset: without a unit the three go in as NULL
    // together, whatever numbers the key holds in scale and offset. LoadDay and WriteDay share
    // this, so a row is looked up with the values it was stored with.
    const bool unit = key.unit.has_value();
    nulls.insert(nulls.end(), {false, false, false, !key.label, !unit, !unit, !unit});
}

}  // namespace

// Finds the stored day of one key, or nothing when there is none yet. IS NOT DISTINCT FROM lets
// NULL match NULL; with = a key without label or unit would find no row, and each fold would
// insert another one for the same day. The match on the calibration is exact, so PgReal's text has
// to read back to the same double. FOR UPDATE locks the row until the transaction of FoldSummaries
// ends.
std::optional<DayRow> PgStore::LoadDay(const DayKey& key, std::int64_t day) {
    std::vector<std::string> texts;
    std::vector<bool> nulls;
    AddKey(key, texts, nulls);
    texts.push_back(std::to_string(day));
    nulls.push_back(false);
    Result found = ExecParams(
        "SELECT id, first_us, last_us, count, min_value, max_value, sum_value, min_scaled, "
        "max_scaled, sum_scaled, payload FROM summary_days WHERE device = $1 AND channel = "
        "$2::smallint AND kind = $3 AND label IS NOT DISTINCT FROM $4 AND unit IS NOT DISTINCT "
        "FROM $5 AND cal_scale IS NOT DISTINCT FROM $6::double precision AND cal_offset IS NOT "
        "DISTINCT FROM $7::double precision AND day_us = $8::bigint FOR UPDATE",
        texts, nulls);
    if (!found || PQresultStatus(found.get()) != PGRES_TUPLES_OK) {
        Fail("cannot read summaries", found.get());
    }
    const PGresult* r = found.get();
    if (PQntuples(r) == 0) return std::nullopt;
    DayRow row;
    // A set id marks the day as stored and makes WriteDay update it instead of inserting a second
    // row.
    row.id = Integer(r, 0, 0);
    row.key = key;
    row.day = day;
    row.firstMicros = Integer(r, 0, 1);
    row.lastMicros = Integer(r, 0, 2);
    row.totals.count = Integer(r, 0, 3);
    row.totals.minValue = Integer(r, 0, 4);
    row.totals.maxValue = Integer(r, 0, 5);
    row.totals.sumValue = Integer(r, 0, 6);
    row.totals.minScaled = OptionalReal(r, 0, 7);
    row.totals.maxScaled = OptionalReal(r, 0, 8);
    row.totals.sumScaled = OptionalReal(r, 0, 9);
    // The payload arrives in text format, as hex digits, and is turned into bytes before decoding.
    // The day given here has to be the one WriteDay gave to EncodeMinutes.
    row.minutes = DecodeMinutes(
        day, FromHexBytes(PQgetvalue(r, 0, 10), static_cast<std::size_t>(PQgetlength(r, 0, 10))));
    return row;
}

// Updates the day when it has an id and inserts it otherwise. Both statements take the same eleven
// closing values, only at other numbers: after the id alone they are $2 to $12, after the seven
// key values and the day they are $9 to $19.
void PgStore::WriteDay(const DayRow& row) {
    const ChunkSummary& t = row.totals;
    // minScaled answers for maxScaled and sumScaled too: the three are set together or not at all,
    // and the other two are dereferenced below on its word.
    const bool scaled = t.minScaled.has_value();
    std::vector<std::string> texts;
    std::vector<bool> nulls;
    if (row.id) {
        texts.push_back(std::to_string(*row.id));
        nulls.push_back(false);
    } else {
        AddKey(row.key, texts, nulls);
        texts.push_back(std::to_string(row.day));
        nulls.push_back(false);
    }
    texts.insert(texts.end(),
                 {std::to_string(row.firstMicros), std::to_string(row.lastMicros),
                  std::to_string(t.count), std::to_string(t.minValue), std::to_string(t.maxValue),
                  std::to_string(t.sumValue), scaled ? PgReal(*t.minScaled) : "",
                  scaled ? PgReal(*t.maxScaled) : "", scaled ? PgReal(*t.sumScaled) : "",
                  std::to_string(row.minutes.size()), EncodeMinutes(row.day, row.minutes)});
    nulls.insert(nulls.end(), {false, false, false, false, false, false, !scaled, !scaled, !scaled,
                               false, false});
    // The payload last, the one binary parameter.
    Result written =
        row.id ? ExecParams(
                     "UPDATE summary_days SET first_us = $2, last_us = $3, count = $4, "
                     "min_value = $5, max_value = $6, sum_value = $7, min_scaled = $8, "
                     "max_scaled = $9, sum_scaled = $10, minutes = $11, payload = $12 "
                     "WHERE id = $1",
                     texts, nulls, true)
               : ExecParams(
                     "INSERT INTO summary_days (device, channel, kind, label, unit, "
                     "cal_scale, cal_offset, day_us, first_us, last_us, count, min_value, "
                     "max_value, sum_value, min_scaled, max_scaled, sum_scaled, minutes, "
                     "payload) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
                     "$13, $14, $15, $16, $17, $18, $19)",
                     texts, nulls, true);
    if (!written || PQresultStatus(written.get()) != PGRES_COMMAND_OK) {
        Fail("cannot store summaries", written.get());
    }
}

// Moves up to limit chunks without payload into their days and returns how many it moved; 0 means
// none was waiting. The reading, the days and the removals are one transaction, so other sessions
// see a chunk's numbers either in chunks or in summary_days.
std::size_t PgStore::FoldSummaries(std::size_t limit) {
    if (mode_ == Mode::kRead) {
        throw StorageError("database opened for reading only", SQLITE_READONLY);
    }
    EnsureConnected();
    Exec("BEGIN", PGRES_COMMAND_OK);
    try {
        // One fold at a time, across servers: two would each make the same new day's row.
        Exec("SELECT pg_advisory_xact_lock(7286110435)", PGRES_TUPLES_OK);
        Result found = ExecParams(
            "SELECT first_id, device, peer, channel, kind, label, unit, cal_scale, cal_offset, "
            "count, "
            "first_us, last_us, min_value, max_value, sum_value, min_scaled, max_scaled, "
            "sum_scaled FROM chunks WHERE payload IS NULL ORDER BY device, kind, label, first_us "
            "LIMIT $1::bigint",
            {std::to_string(limit)});
        if (!found || PQresultStatus(found.get()) != PGRES_TUPLES_OK) {
            Fail("cannot read summaries", found.get());
        }
        std::vector<SummaryChunk> chunks;
        for (int i = 0; i < PQntuples(found.get()); ++i) {
            chunks.push_back(ReadSummaryChunk(found.get(), i));
        }
        // FoldChunks calls this back for the days it needs, so LoadDay runs on the same connection
        // and inside the transaction begun above, as its row lock requires.
        const auto load = [this](const DayKey& key, std::int64_t day) { return LoadDay(key, day); };
        for (const DayRow& row : FoldChunks(chunks, load)) WriteDay(row);
        // Exactly the chunks that were read are removed, by id. Deleting by payload IS NULL
        // instead could take a chunk that lost its detail after the SELECT and was not folded.
        for (const SummaryChunk& chunk : chunks) {
            Result removed = ExecParams("DELETE FROM chunks WHERE first_id = $1::bigint",
                                        {std::to_string(chunk.id)});
            if (!removed || PQresultStatus(removed.get()) != PGRES_COMMAND_OK) {
                Fail("cannot remove a folded summary", removed.get());
            }
        }
        Exec("COMMIT", PGRES_COMMAND_OK);
        return chunks.size();
    } catch (...) {
        // A lost connection has no transaction left to roll back, as the server drops it with the
        // session. The outcome of ROLLBACK is not examined, so the caller gets the first error.
        if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK) {
            Result r(PQexec(connection_.get(), "ROLLBACK"));
        }
        throw;
    }
}

// The window sum less the day's own minutes is what the older days before it add up to. With limit
// 1000 and three days of 600 minutes, before is 0, 600 and 1200: the first two go and 1200 is
// returned, so the result can exceed limit by part of a day. A day whose last_us is not below the
// bound stays whole.
std::size_t PgStore::DeleteSummaryDays(std::int64_t beforeMicros, std::int64_t limit) {
    // The oldest days while the budget lasts; a day counts as its minutes.
    Result result = ExecParams(
        "WITH old AS (SELECT id, sum(minutes) OVER (ORDER BY last_us, id) - minutes AS before "
        "FROM summary_days WHERE last_us < $1::bigint ORDER BY last_us, id), gone AS (DELETE FROM "
        "summary_days WHERE id IN (SELECT id FROM old WHERE before < $2::bigint) RETURNING "
        "minutes) SELECT coalesce(sum(minutes), 0) FROM gone",
        {std::to_string(beforeMicros), std::to_string(limit)});
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        Fail("cannot delete old summaries", result.get());
    }
    // The aggregate without GROUP BY yields one row even when nothing was deleted, and coalesce
    // makes its value 0, so row 0 can be read unchecked.
    return static_cast<std::size_t>(Integer(result.get(), 0, 0));
}

}  // namespace quorvel::server
