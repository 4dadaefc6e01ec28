// SqliteStore's days of folded summaries (SummaryDays.h).
#include <string>
#include <vector>

#include "store/SqliteColumns.h"
#include "store/SqliteStore.h"

namespace quorvel::server {

namespace {

// LoadDay reads these by position, from id at 0 to payload at 10, so a column added or moved here
// shifts its indexes too. The key and the day are left out because LoadDay already has them as
// arguments.
constexpr const char* kDayColumns =
    "id, first_us, last_us, count, min_value, max_value, sum_value, min_scaled, max_scaled, "
    "sum_scaled, payload";

std::optional<double> ColumnReal(sqlite3_stmt* s, int index) {
    // sqlite3_column_double gives 0.0 for NULL, so the type is asked first; otherwise a missing
    // scaled value would read as a real 0.
    if (sqlite3_column_type(s, index) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(s, index);
}

void BindReal(sqlite3_stmt* s, int index, const std::optional<double>& value) {
    if (value) {
        sqlite3_bind_double(s, index, *value);
    } else {
        sqlite3_bind_null(s, index);
    }
}

// The key's columns from ?first on: device, channel, kind, label, unit, cal_scale, cal_offset.
void BindKey(sqlite3_stmt* s, int first, const DayKey& key) {
    BindText(s, first, key.device);
    sqlite3_bind_int(s, first + 1, key.channel);
    BindText(s, first + 2, key.kind);
    BindText(s, first + 3, key.label);
    BindText(s, first + 4, key.unit);
    // Without a unit the scale and offset go in as NULL, whatever numbers the key holds. LoadDay
    // and WriteDay both bind through here, so a row is looked up by the same NULLs it was stored
    // with.
    BindReal(s, first + 5, key.unit ? std::optional<double>(key.scale) : std::nullopt);
    BindReal(s, first + 6, key.unit ? std::optional<double>(key.offset) : std::nullopt);
}

// A chunk without its detail from the columns FoldSummaries selects.
SummaryChunk ReadSummaryChunk(sqlite3_stmt* s) {
    SummaryChunk c;
    c.id = sqlite3_column_int64(s, 0);
    // The eight key columns take indexes 1 to 8 (device, peer, channel, kind, label, unit,
    // cal_scale, cal_offset), so the summary starts at 9. A column put into the SELECT moves the
    // indexes after it.
    c.key = ColumnChunkKey(s, 1);
    ChunkSummary& sum = c.summary;
    sum.count = sqlite3_column_int64(s, 9);
    sum.firstMicros = sqlite3_column_int64(s, 10);
    sum.lastMicros = sqlite3_column_int64(s, 11);
    sum.minValue = sqlite3_column_int64(s, 12);
    sum.maxValue = sqlite3_column_int64(s, 13);
    sum.sumValue = sqlite3_column_int64(s, 14);
    sum.minScaled = ColumnReal(s, 15);
    sum.maxScaled = ColumnReal(s, 16);
    sum.sumScaled = ColumnReal(s, 17);
    return c;
}

}  // namespace

// Label, unit and calibration can be NULL, and = is never true for NULL, so they are compared with
// IS. With = a row without a label would not be found, and WriteDay would insert a second one for
// the same day. day has to be a value of DayOf, as day_us is matched exactly.
std::optional<DayRow> SqliteStore::LoadDay(const DayKey& key, std::int64_t day) {
    Statement load = Prepare(
        (std::string("SELECT ") + kDayColumns +
         " FROM summary_days WHERE device = ?1 AND channel = ?2 AND kind = ?3 AND label IS ?4 AND "
         "unit IS ?5 AND cal_scale IS ?6 AND cal_offset IS ?7 AND day_us = ?8")
            .c_str());
    sqlite3_stmt* s = load.get();
    BindKey(s, 1, key);
    sqlite3_bind_int64(s, 8, day);
    const int rc = sqlite3_step(s);
    // The usual answer for a day not folded before: FoldChunks then starts a new row.
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) Fail("cannot read summaries", rc);
    DayRow row;
    row.id = sqlite3_column_int64(s, 0);
    row.key = key;
    row.day = day;
    row.firstMicros = sqlite3_column_int64(s, 1);
    row.lastMicros = sqlite3_column_int64(s, 2);
    row.totals.count = sqlite3_column_int64(s, 3);
    row.totals.minValue = sqlite3_column_int64(s, 4);
    row.totals.maxValue = sqlite3_column_int64(s, 5);
    row.totals.sumValue = sqlite3_column_int64(s, 6);
    row.totals.minScaled = ColumnReal(s, 7);
    row.totals.maxScaled = ColumnReal(s, 8);
    row.totals.sumScaled = ColumnReal(s, 9);
    // The pointer is null for a NULL or zero-length payload, and a std::string must not be built
    // from that. The empty string used instead makes DecodeMinutes throw, so FoldSummaries rolls
    // back and the stored day stays as it was.
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(s, 10));
    row.minutes = DecodeMinutes(
        day, std::string(blob ? blob : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 10))));
    return row;
}

// An id selects UPDATE, which leaves the stored key and day alone; a row without one is inserted.
// Both statements number the shared values ?9 to ?19 alike, so one run of binds serves both, while
// ?1 to ?8 belong to the INSERT and ?20 to the UPDATE.
void SqliteStore::WriteDay(const DayRow& row) {
    Statement write = Prepare(
        row.id ? "UPDATE summary_days SET first_us = ?9, last_us = ?10, count = ?11, "
                 "min_value = ?12, max_value = ?13, sum_value = ?14, min_scaled = ?15, "
                 "max_scaled = ?16, sum_scaled = ?17, minutes = ?18, payload = ?19 WHERE id = ?20"
               : "INSERT INTO summary_days (device, channel, kind, label, unit, cal_scale, "
                 "cal_offset, day_us, first_us, last_us, count, min_value, max_value, sum_value, "
                 "min_scaled, max_scaled, sum_scaled, minutes, payload) VALUES (?1, ?2, ?3, ?4, "
                 "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)");
    sqlite3_stmt* s = write.get();
    const ChunkSummary& t = row.totals;
    if (row.id) {
        sqlite3_bind_int64(s, 20, *row.id);
    } else {
        BindKey(s, 1, row.key);
        sqlite3_bind_int64(s, 8, row.day);
    }
    sqlite3_bind_int64(s, 9, row.firstMicros);
    sqlite3_bind_int64(s, 10, row.lastMicros);
    sqlite3_bind_int64(s, 11, t.count);
    sqlite3_bind_int64(s, 12, t.minValue);
    sqlite3_bind_int64(s, 13, t.maxValue);
    sqlite3_bind_int64(s, 14, t.sumValue);
    BindReal(s, 15, t.minScaled);
    BindReal(s, 16, t.maxScaled);
    BindReal(s, 17, t.sumScaled);
    // DeleteSummaryDays spends its budget by this column, so it has to equal the number of entries
    // in the payload.
    sqlite3_bind_int64(s, 18, static_cast<sqlite3_int64>(row.minutes.size()));
    const std::string payload = EncodeMinutes(row.day, row.minutes);
    sqlite3_bind_blob(s, 19, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) Fail("cannot store summaries", rc);
}

// Adding chunks to their days and deleting them must share one transaction: a chunk left behind
// after its day was written would be counted again by the next call, and one deleted without its
// day would be lost. Returns the number of chunks taken, 0 when there is nothing to fold.
std::size_t SqliteStore::FoldSummaries(std::size_t limit) {
    if (!deleteBefore_) throw StorageError("database opened for reading only", SQLITE_READONLY);
    // IMMEDIATE takes the write lock before the first read, so no other connection can change the
    // chunks or days between reading and writing them.
    Exec("BEGIN IMMEDIATE");
    try {
        Statement select = Prepare(
            "SELECT id, device, peer, channel, kind, label, unit, cal_scale, cal_offset, count, "
            "first_us, last_us, min_value, max_value, sum_value, min_scaled, max_scaled, "
            "sum_scaled FROM chunks WHERE payload IS NULL ORDER BY device, kind, label, first_us "
            "LIMIT ?1");
        sqlite3_bind_int64(select.get(), 1, static_cast<sqlite3_int64>(limit));
        std::vector<SummaryChunk> chunks;
        int rc;
        while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
            chunks.push_back(ReadSummaryChunk(select.get()));
        }
        // The loop ends on an error as well, which must not pass for the end of the rows.
        if (rc != SQLITE_DONE) Fail("cannot read summaries", rc);
        const auto load = [this](const DayKey& key, std::int64_t day) { return LoadDay(key, day); };
        for (const DayRow& row : FoldChunks(chunks, load)) WriteDay(row);
        Statement remove = Prepare("DELETE FROM chunks WHERE id = ?1 AND payload IS NULL");
        for (const SummaryChunk& chunk : chunks) {
            // A statement that has been stepped must be reset before it accepts a new binding.
            sqlite3_reset(remove.get());
            sqlite3_bind_int64(remove.get(), 1, chunk.id);
            const int drc = sqlite3_step(remove.get());
            if (drc != SQLITE_DONE) Fail("cannot remove a folded summary", drc);
        }
        Exec("COMMIT");
        return chunks.size();
    } catch (...) {
        // The result is ignored so that the caller gets the first error, even where SQLite has
        // already rolled back by itself.
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::size_t SqliteStore::DeleteSummaryDays(std::int64_t beforeMicros, std::int64_t limit) {
    // The oldest days while the budget lasts; a day counts as its minutes. Counted, then deleted,
    // inside the caller's transaction.
    const std::string taken =
        "SELECT id, minutes FROM (SELECT id, minutes, sum(minutes) OVER (ORDER BY last_us, id) - "
        "minutes AS before FROM summary_days WHERE last_us < ?1) WHERE before < ?2";
    std::int64_t deleted = 0;
    // The count has to run first, since after the DELETE the same query would no longer see those
    // days. With a limit of 1000 and three days of 600 minutes, the minutes before each are 0, 600
    // and 1200, so two days go and 1200 is returned: the last day taken may overrun the limit, as
    // days are deleted whole.
    for (const std::string& sql :
         {"SELECT ifnull(sum(minutes), 0) FROM (" + taken + ")",
          "DELETE FROM summary_days WHERE id IN (SELECT id FROM (" + taken + "))"}) {
        Statement statement = Prepare(sql.c_str());
        sqlite3_bind_int64(statement.get(), 1, beforeMicros);
        sqlite3_bind_int64(statement.get(), 2, limit);
        const int rc = sqlite3_step(statement.get());
        // Only the count yields a row; the DELETE ends with SQLITE_DONE and leaves the number as
        // it is.
        if (rc == SQLITE_ROW) deleted = sqlite3_column_int64(statement.get(), 0);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail("cannot delete old summaries", rc);
    }
    return static_cast<std::size_t>(deleted);
}

}  // namespace quorvel::server
