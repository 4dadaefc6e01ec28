#include "web/MessageQuery.h"

#include <algorithm>
#include <array>
#include <queue>
#include <stdexcept>
#include <tuple>

#include "common/TimeBound.h"
#include "output/Metrics.h"
#include "store/Chunk.h"
#include "store/ChunkMerge.h"
#include "store/SqliteColumns.h"
#include "store/SqliteRows.h"
#include "store/SummaryDays.h"

namespace quorvel::server::web {

namespace {

std::optional<std::int64_t> ParseLimit(const std::string& text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return std::stoll(text);
}

std::string ColumnText(sqlite3_stmt* s, int index) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, index)))
                : std::string();
}

std::optional<std::string> OptionalText(sqlite3_stmt* s, int index) {
    if (sqlite3_column_type(s, index) == SQLITE_NULL) return std::nullopt;
    return ColumnText(s, index);
}

std::string Blob(sqlite3_stmt* s, int index) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s, index));
    return std::string(bytes ? bytes : "",
                       static_cast<std::size_t>(sqlite3_column_bytes(s, index)));
}

// The columns of the queries below as a row.
MessageRow ReadRow(sqlite3_stmt* s);

void Bind(sqlite3_stmt* s, int index, const std::string& text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// The receive time of a row as the query selected it: at_us, or a received_at text.
std::optional<std::int64_t> RowMicros(sqlite3_stmt* s, int index) {
    if (sqlite3_column_type(s, index) == SQLITE_INTEGER) return sqlite3_column_int64(s, index);
    return ParseUtcMicros(ColumnText(s, index));
}

}  // namespace

ParsedQuery ParseMessageQuery(const std::multimap<std::string, std::string>& params) {
    static const std::array<const char*, 7> kKnown = {"device", "since", "until", "kind",
                                                      "label",  "valid", "limit"};
    MessageQuery query;
    for (auto it = params.begin(); it != params.end(); ++it) {
        const std::string& name = it->first;
        const std::string& value = it->second;
        if (std::find(kKnown.begin(), kKnown.end(), name) == kKnown.end()) {
            return {std::nullopt, "unknown parameter \"" + name +
                                      "\"; known: device, since, until, kind, label, valid, limit"};
        }
        if (params.count(name) > 1) return {std::nullopt, name + ": given more than once"};
        if (name == "device") {
            if (value.empty() || value.size() > 100) {
                return {std::nullopt, "device: must be 1 to 100 characters"};
            }
            query.device = value;
        } else if (name == "since" || name == "until") {
            const TimeBound bound = ParseTimeBound(value, NowMicros());
            if (!bound.fault.empty()) {
                return {std::nullopt,
                        name + ": \"" + value + "\": " + bound.fault + "; " + kTimeBoundForms};
            }
            (name == "since" ? query.since : query.until) = bound.utc;
        } else if (name == "label") {
            if (value != "Potentiometer" && value != "Thermometer") {
                return {std::nullopt, "label: unknown label \"" + value +
                                          "\"; known: Potentiometer, Thermometer"};
            }
            query.label = value;
        } else if (name == "kind") {
            if (Metrics::KindIndex(value) == Metrics::kKinds) {
                std::string known;
                for (const char* kind : Metrics::kKindNames) {
                    known += (known.empty() ? "" : ", ") + std::string(kind);
                }
                return {std::nullopt, "kind: unknown kind \"" + value + "\"; known: " + known};
            }
            query.kind = value;
        } else if (name == "valid") {
            if (value == "1" || value == "true") {
                query.valid = true;
            } else if (value == "0" || value == "false") {
                query.valid = false;
            } else {
                return {std::nullopt, "valid: must be true, false, 1 or 0"};
            }
        } else {
            const auto limit = ParseLimit(value);
            if (!limit || *limit < 1 || *limit > MessageQuery::kMaxLimit) {
                return {std::nullopt, "limit: \"" + value + "\" is not a whole number from 1 to " +
                                          std::to_string(MessageQuery::kMaxLimit)};
            }
            query.limit = *limit;
        }
    }
    return {query, ""};
}

ReadOnlyDatabase::ReadOnlyDatabase(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) {
        throw std::runtime_error("cannot open database " + path + ": " +
                                 (raw ? sqlite3_errmsg(raw) : "out of memory"));
    }
    sqlite3_busy_timeout(db_.get(), 2000);
    // One of these per request at once: a small page cache each (SQLite's default is 2 MiB),
    // the kernel's cache holds the file anyway.
    sqlite3_exec(db_.get(), "PRAGMA cache_size=-256", nullptr, nullptr, nullptr);
    rows_ = SqliteRows::Of(db_.get());
    Statement check;
    Prepare(check, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'chunks'");
    hasChunks_ = sqlite3_step(check.get()) == SQLITE_ROW;
    Statement days;
    Prepare(days, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'summary_days'");
    hasDays_ = sqlite3_step(days.get()) == SQLITE_ROW;
}

std::string ReadOnlyDatabase::Fill(std::string sql) const {
    const std::pair<std::string, std::string> names[] = {
        {"@last", rows_.TimeText("MAX(" + std::string(rows_.Time()) + ")")},
        {"@rows", rows_.From()},
        {"@at", rows_.Time()},
    };
    for (const auto& [name, text] : names) {
        for (std::size_t at; (at = sql.find(name)) != std::string::npos;) {
            sql.replace(at, name.size(), text);
        }
    }
    return sql;
}

void ReadOnlyDatabase::Prepare(Statement& statement, const std::string& text) {
    const std::string sql = Fill(text);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("cannot prepare query: ") + sqlite3_errmsg(db_.get()));
    }
    statement.reset(raw);
}

namespace {

bool Newer(const MessageRow& a, const MessageRow& b) {
    return std::tie(a.receivedAt, a.id) > std::tie(b.receivedAt, b.id);
}

}  // namespace

std::vector<MessageRow> ReadOnlyDatabase::Messages(const MessageQuery& query, bool& truncated) {
    // Only fixed fragments make up the text; every value from the request is bound. With
    // the conditions that are present only, SQLite can walk an index in time order.
    std::string sql =
        "SELECT id, received_at, device, peer, channel, kind, label, value, instant, raw, "
        "valid, fault, scaled, unit FROM @rows WHERE 1";
    if (query.device) sql += " AND device = ?1";
    if (query.since) sql += " AND @at >= ?2";
    if (query.until) sql += " AND @at < ?3";
    if (query.kind) sql += " AND kind = ?4";
    if (query.label) sql += " AND label = ?6";
    if (query.valid) sql += *query.valid ? " AND valid = 1" : " AND valid = 0";
    sql += " ORDER BY @at DESC, id DESC LIMIT ?5";
    // One read transaction: a row packed meanwhile is seen once, as a row or in its chunk.
    struct Reading {
        sqlite3* db;
        ~Reading() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
    };
    sqlite3_exec(db_.get(), "BEGIN", nullptr, nullptr, nullptr);
    const Reading reading{db_.get()};
    Statement statement;
    Prepare(statement, sql);
    sqlite3_stmt* s = statement.get();
    if (query.device) Bind(s, 1, *query.device);
    if (query.since) rows_.BindTime(s, 2, *query.since);
    if (query.until) rows_.BindTime(s, 3, *query.until);
    if (query.kind) Bind(s, 4, *query.kind);
    if (query.label) Bind(s, 6, *query.label);
    const auto wanted = static_cast<std::size_t>(query.limit + 1);
    sqlite3_bind_int64(s, 5, query.limit + 1);

    // The newest `wanted` rows so far, the oldest of them on top.
    std::priority_queue<MessageRow, std::vector<MessageRow>, decltype(&Newer)> newest(&Newer);
    const auto take = [&newest, wanted](MessageRow row) {
        if (newest.size() == wanted && !Newer(row, newest.top())) return;
        newest.push(std::move(row));
        if (newest.size() > wanted) newest.pop();
    };
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) take(ReadRow(s));
    if (rc != SQLITE_DONE) {
        throw std::runtime_error(std::string("cannot read messages: ") + sqlite3_errmsg(db_.get()));
    }
    if (hasChunks_ && query.valid != false) {
        TakePacked(query, take, [&newest, wanted]() -> const MessageRow* {
            return newest.size() == wanted ? &newest.top() : nullptr;
        });
    }
    // Oldest first, as stored.
    std::vector<MessageRow> rows;
    rows.reserve(newest.size());
    for (; !newest.empty(); newest.pop()) rows.push_back(newest.top());
    truncated = rows.size() > static_cast<std::size_t>(query.limit);
    if (truncated) rows.erase(rows.begin());
    return rows;
}

void ReadOnlyDatabase::PreparePacked(const MessageQuery& query, const char* columns,
                                     const char* tail, Statement& statement) {
    RowFilter filter;
    filter.since = query.since;
    filter.until = query.until;
    const ChunkSpan span = SpanOf(filter);
    // Fixed fragments only, every value bound.
    std::string sql = std::string("SELECT ") + columns + " FROM chunks WHERE payload IS NOT NULL";
    if (query.device) sql += " AND device = ?1";
    if (query.kind) sql += " AND kind = ?2";
    if (query.label) sql += " AND label = ?3";
    if (span.fromMinute) sql += " AND first_us >= ?4";
    if (span.until) sql += " AND first_us <= ?5";
    sql += tail;
    Prepare(statement, sql);
    sqlite3_stmt* s = statement.get();
    if (query.device) Bind(s, 1, *query.device);
    if (query.kind) Bind(s, 2, *query.kind);
    if (query.label) Bind(s, 3, *query.label);
    if (span.fromMinute) sqlite3_bind_int64(s, 4, *span.fromMinute);
    if (span.until) sqlite3_bind_int64(s, 5, *span.until);
}

bool ReadOnlyDatabase::HasPacked(const MessageQuery& query) {
    if (!hasChunks_ || query.valid == false) return false;
    Statement statement;
    PreparePacked(query, "1", " LIMIT 1", statement);
    const int rc = sqlite3_step(statement.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        throw std::runtime_error(std::string("cannot read chunks: ") + sqlite3_errmsg(db_.get()));
    }
    return rc == SQLITE_ROW;
}

void ReadOnlyDatabase::TakePacked(const MessageQuery& query,
                                  const std::function<void(MessageRow)>& take,
                                  const std::function<const MessageRow*()>& oldestKept) {
    // The chunks that may hold matching messages, the latest first: a chunk holds one
    // minute, so once the minute of a chunk ends before the oldest row kept, no chunk after it
    // has a newer message.
    Statement statement;
    PreparePacked(query,
                  "id, device, peer, channel, kind, label, unit, cal_scale, cal_offset, first_us, "
                  "payload",
                  " ORDER BY first_us DESC, id DESC", statement);
    sqlite3_stmt* s = statement.get();
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const std::int64_t first = sqlite3_column_int64(s, 9);
        if (const MessageRow* oldest = oldestKept()) {
            // The last microsecond of the chunk's minute.
            if (FormatUtcMicros(MinuteOf(first) + kMicrosPerMinute - 1) < oldest->receivedAt) {
                break;
            }
        }
        const ChunkKey key = ColumnChunkKey(s, 1);
        const std::string payload = Blob(s, 10);
        for (const Sample& sample :
             DecodeSamples(key.kind, payload, sqlite3_column_int64(s, 0), first)) {
            MessageRow row = Rebuild(key, sample);
            // As the rows: the times compared as text.
            if (query.since && row.receivedAt < *query.since) continue;
            if (query.until && !(row.receivedAt < *query.until)) continue;
            take(std::move(row));
        }
    }
    if (rc != SQLITE_DONE) {
        throw std::runtime_error(std::string("cannot read chunks: ") + sqlite3_errmsg(db_.get()));
    }
}

namespace {

MessageRow ReadRow(sqlite3_stmt* s) {
    MessageRow row;
    row.id = sqlite3_column_int64(s, 0);
    row.receivedAt = ColumnText(s, 1);
    row.device = ColumnText(s, 2);
    row.peer = ColumnText(s, 3);
    if (sqlite3_column_type(s, 4) != SQLITE_NULL) row.channel = sqlite3_column_int(s, 4);
    row.kind = ColumnText(s, 5);
    row.label = OptionalText(s, 6);
    if (sqlite3_column_type(s, 7) != SQLITE_NULL) row.value = sqlite3_column_int64(s, 7);
    row.instant = OptionalText(s, 8);
    row.raw = Blob(s, 9);
    row.valid = sqlite3_column_int(s, 10) != 0;
    row.fault = OptionalText(s, 11);
    if (sqlite3_column_type(s, 12) != SQLITE_NULL) row.scaled = sqlite3_column_double(s, 12);
    row.unit = OptionalText(s, 13);
    return row;
}

}  // namespace

std::vector<MessageRow> ReadOnlyDatabase::Select(const MessageQuery& query,
                                                 const std::string& extra, const char* order,
                                                 std::int64_t count, std::int64_t offset,
                                                 const std::optional<RowKey>& lower,
                                                 const std::optional<RowKey>& upper) {
    // As in Messages: fixed fragments only, every value bound.
    std::string sql =
        "SELECT id, received_at, device, peer, channel, kind, label, value, instant, raw, "
        "valid, fault, scaled, unit FROM @rows WHERE 1";
    if (query.device) sql += " AND device = ?1";
    if (query.since) sql += " AND @at >= ?2";
    if (query.until) sql += " AND @at < ?3";
    if (query.kind) sql += " AND kind = ?4";
    if (query.label) sql += " AND label = ?6";
    if (query.valid) sql += *query.valid ? " AND valid = 1" : " AND valid = 0";
    sql += extra;
    sql += " ORDER BY ";
    sql += order;
    sql += " LIMIT ?5 OFFSET ?11";
    Statement statement;
    Prepare(statement, sql);
    sqlite3_stmt* s = statement.get();
    if (query.device) Bind(s, 1, *query.device);
    if (query.since) rows_.BindTime(s, 2, *query.since);
    if (query.until) rows_.BindTime(s, 3, *query.until);
    if (query.kind) Bind(s, 4, *query.kind);
    if (query.label) Bind(s, 6, *query.label);
    sqlite3_bind_int64(s, 5, count);
    sqlite3_bind_int64(s, 11, offset);
    if (lower) {
        rows_.BindTime(s, 7, lower->receivedAt);
        sqlite3_bind_int64(s, 8, lower->id);
    }
    if (upper) {
        rows_.BindTime(s, 9, upper->receivedAt);
        sqlite3_bind_int64(s, 10, upper->id);
    }
    std::vector<MessageRow> rows;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) rows.push_back(ReadRow(s));
    if (rc != SQLITE_DONE) {
        throw std::runtime_error(std::string("cannot read messages: ") + sqlite3_errmsg(db_.get()));
    }
    return rows;
}

namespace {
constexpr const char* kAtOrBeforeUpper = " AND @at <= ?9 AND (@at < ?9 OR id <= ?10)";
constexpr const char* kNewestFirst = "@at DESC, id DESC";
constexpr const char* kOldestFirst = "@at, id";
}  // namespace

ReadOnlyDatabase::AnswerRange ReadOnlyDatabase::Range(const MessageQuery& query) {
    AnswerRange range;
    const auto newest = Select(query, "", kNewestFirst, 1, 0, std::nullopt, std::nullopt);
    if (newest.empty()) return range;
    range.last = RowKey{newest[0].receivedAt, newest[0].id};
    // The limit-th newest up to the last, and whether one more is there.
    const auto edge =
        Select(query, kAtOrBeforeUpper, kNewestFirst, 2, query.limit - 1, std::nullopt, range.last);
    if (!edge.empty()) {
        range.first = RowKey{edge[0].receivedAt, edge[0].id};
        range.truncated = edge.size() > 1;
        return range;
    }
    const auto oldest =
        Select(query, kAtOrBeforeUpper, kOldestFirst, 1, 0, std::nullopt, range.last);
    if (oldest.empty()) return AnswerRange{};  // deleted meanwhile
    range.first = RowKey{oldest[0].receivedAt, oldest[0].id};
    return range;
}

std::vector<MessageRow> ReadOnlyDatabase::Page(const MessageQuery& query, const AnswerRange& range,
                                               const std::optional<RowKey>& after,
                                               std::size_t count) {
    if (!range.first || !range.last) return {};
    const std::string lower = after ? " AND @at >= ?7 AND (@at > ?7 OR id > ?8)"
                                    : " AND @at >= ?7 AND (@at > ?7 OR id >= ?8)";
    return Select(query, lower + kAtOrBeforeUpper, kOldestFirst, static_cast<std::int64_t>(count),
                  0, after ? after : range.first, range.last);
}

std::vector<ReadOnlyDatabase::LastSeen> ReadOnlyDatabase::LastMessages() {
    Statement statement;
    Prepare(statement,
            "SELECT device, IFNULL(channel, -1), @last FROM @rows "
            "GROUP BY device, channel");
    std::map<std::pair<std::string, int>, std::string> last;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        last[{ColumnText(statement.get(), 0), sqlite3_column_int(statement.get(), 1)}] =
            ColumnText(statement.get(), 2);
    }
    if (hasChunks_) {
        // Packed messages count as the rows they stand for.
        Prepare(statement,
                "SELECT device, channel, MAX(last_us) FROM chunks WHERE payload IS NOT NULL "
                "GROUP BY device, channel");
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            std::string& time =
                last[{ColumnText(statement.get(), 0), sqlite3_column_int(statement.get(), 1)}];
            time = std::max(time, FormatUtcMicros(sqlite3_column_int64(statement.get(), 2)));
        }
    }
    std::vector<LastSeen> out;
    for (const auto& entry : last) {
        out.push_back({entry.first.first, entry.first.second, entry.second});
    }
    return out;
}

std::vector<ReadOnlyDatabase::InvalidCount> ReadOnlyDatabase::InvalidSince(
    const std::string& since, const std::string& until) {
    Statement statement;
    Prepare(statement,
            "SELECT device, IFNULL(channel, -1), substr(received_at, 1, 16), COUNT(*) FROM @rows "
            "WHERE @at >= ?1 AND @at < ?2 AND valid = 0 GROUP BY 1, 2, 3");
    sqlite3_stmt* raw = statement.get();
    rows_.BindTime(raw, 1, since);
    rows_.BindTime(raw, 2, until);
    std::vector<InvalidCount> out;
    while (sqlite3_step(raw) == SQLITE_ROW) {
        out.push_back({ColumnText(raw, 0), sqlite3_column_int(raw, 1), ColumnText(raw, 2),
                       sqlite3_column_int64(raw, 3)});
    }
    return out;
}

std::vector<ReadOnlyDatabase::Activity> ReadOnlyDatabase::ReceivedSince(const std::string& since,
                                                                        const std::string& recent) {
    Statement statement;
    Prepare(statement,
            "SELECT device, IFNULL(channel, -1), SUM(@at >= ?2), @last FROM @rows "
            "WHERE @at >= ?1 GROUP BY 1, 2");
    sqlite3_stmt* raw = statement.get();
    rows_.BindTime(raw, 1, since);
    rows_.BindTime(raw, 2, recent);
    std::vector<Activity> out;
    while (sqlite3_step(raw) == SQLITE_ROW) {
        out.push_back({ColumnText(raw, 0), sqlite3_column_int(raw, 1), sqlite3_column_int64(raw, 2),
                       ColumnText(raw, 3)});
    }
    return out;
}

void ReadOnlyDatabase::PrepareSeries(Statement& statement, const std::string& sql,
                                     const SeriesQuery& query) {
    Prepare(statement, sql);
    sqlite3_stmt* s = statement.get();
    Bind(s, 1, query.device);
    if (!query.label.empty()) Bind(s, 2, query.label);
    // Chunks lie within one minute: one that began in the minute before since may hold
    // messages of the range.
    sqlite3_bind_int64(s, 3, MinuteOf(query.sinceMicros));
    sqlite3_bind_int64(s, 4, query.untilMicros);
    rows_.BindTime(s, 5, FormatUtcMicros(query.sinceMicros));
    rows_.BindTime(s, 6, FormatUtcMicros(query.untilMicros));
    sqlite3_bind_int64(s, 7, query.sinceMicros);
    // And days of folded summaries within a day.
    sqlite3_bind_int64(s, 8, DayOf(query.sinceMicros));
}

void ReadOnlyDatabase::AddSeriesParts(SeriesBuilder& series, bool withRows, bool detailGoneOnly) {
    // Rows give their received_at text, chunks their first_us, days of folded summaries their
    // day_us, calibration and payload.
    std::string sql;
    if (withRows) {
        sql =
            "SELECT 0, @at, 1, value, value, value, scaled, scaled, scaled, unit, 1, NULL "
            "FROM @rows WHERE @at >= ?5 AND @at < ?6 AND kind = 'reading' AND valid = 1 AND "
            "device = ?1 AND label = ?2";
    }
    if (hasChunks_) {
        sql += sql.empty() ? "" : " UNION ALL ";
        sql +=
            "SELECT 1, first_us, count, min_value, max_value, sum_value, min_scaled, "
            "max_scaled, sum_scaled, unit, payload IS NOT NULL, NULL FROM chunks WHERE "
            "device = ?1 AND kind = 'reading' AND label = ?2 AND first_us >= ?3 AND "
            "first_us < ?4 AND last_us >= ?7";
        if (detailGoneOnly) sql += " AND payload IS NULL";
    }
    if (hasDays_) {
        sql += sql.empty() ? "" : " UNION ALL ";
        sql +=
            "SELECT 2, day_us, 0, 0, 0, 0, cal_scale, cal_offset, NULL, unit, 0, payload FROM "
            "summary_days WHERE device = ?1 AND kind = 'reading' AND label = ?2 AND "
            "day_us >= ?8 AND day_us < ?4";
    }
    if (sql.empty()) return;
    Statement statement;
    PrepareSeries(statement, sql, series.Query());
    sqlite3_stmt* s = statement.get();
    const auto real = [s](int index) -> std::optional<double> {
        if (sqlite3_column_type(s, index) == SQLITE_NULL) return std::nullopt;
        return sqlite3_column_double(s, index);
    };
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        if (sqlite3_column_int(s, 0) == 2) {
            AddSummaryDay(series, OptionalText(s, 9), sqlite3_column_double(s, 6),
                          sqlite3_column_double(s, 7), sqlite3_column_int64(s, 1), Blob(s, 11));
            continue;
        }
        SeriesBuilder::Part part;
        part.chunk = sqlite3_column_int(s, 0) == 1;
        if (part.chunk) {
            part.micros = sqlite3_column_int64(s, 1);
        } else if (const auto micros = RowMicros(s, 1)) {
            part.micros = *micros;
        } else {
            continue;  // not a received_at the server wrote
        }
        part.count = sqlite3_column_int64(s, 2);
        part.minValue = sqlite3_column_int64(s, 3);
        part.maxValue = sqlite3_column_int64(s, 4);
        part.sumValue = sqlite3_column_int64(s, 5);
        part.minScaled = real(6);
        part.maxScaled = real(7);
        part.sumScaled = real(8);
        part.unit = OptionalText(s, 9);
        part.detail = sqlite3_column_int(s, 10) != 0;
        series.AddPart(part);
    }
    if (rc != SQLITE_DONE) {
        throw std::runtime_error(std::string("cannot read series: ") + sqlite3_errmsg(db_.get()));
    }
}

void ReadOnlyDatabase::AddClockParts(SeriesBuilder& series) {
    std::string sql =
        "SELECT 0, @at, value, 0, NULL FROM @rows WHERE @at >= ?5 AND @at < ?6 AND "
        "kind = 'time' AND valid = 1 AND device = ?1";
    if (hasChunks_) {
        sql +=
            " UNION ALL SELECT 1, first_us, count, id, payload FROM chunks WHERE device = ?1 "
            "AND kind = 'time' AND first_us >= ?3 AND first_us < ?4 AND last_us >= ?7";
    }
    if (hasDays_) {
        sql +=
            " UNION ALL SELECT 2, day_us, 0, 0, payload FROM summary_days WHERE device = ?1 AND "
            "kind = 'time' AND label IS NULL AND day_us >= ?8 AND day_us < ?4";
    }
    Statement statement;
    PrepareSeries(statement, sql, series.Query());
    sqlite3_stmt* s = statement.get();
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        if (sqlite3_column_int(s, 0) == 0) {
            if (const auto micros = RowMicros(s, 1)) {
                AddClockRow(series, *micros, sqlite3_column_int64(s, 2));
            }
        } else if (sqlite3_column_int(s, 0) == 2) {
            LeaveOutSummaryDay(series, sqlite3_column_int64(s, 1), Blob(s, 4));
        } else if (sqlite3_column_type(s, 4) == SQLITE_NULL) {
            series.LeaveOut(sqlite3_column_int64(s, 2));
        } else {
            AddClockChunk(series, sqlite3_column_int64(s, 3), sqlite3_column_int64(s, 1),
                          Blob(s, 4));
        }
    }
    if (rc != SQLITE_DONE) {
        throw std::runtime_error(std::string("cannot read series: ") + sqlite3_errmsg(db_.get()));
    }
}

}  // namespace quorvel::server::web
