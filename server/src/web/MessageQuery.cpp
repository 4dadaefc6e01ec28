#include "web/MessageQuery.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "common/TimeBound.h"
#include "output/Metrics.h"

namespace quorvel::server::web {

namespace {

struct StatementFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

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

void Bind(sqlite3_stmt* s, int index, const std::string& text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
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
}

std::vector<MessageRow> ReadOnlyDatabase::Messages(const MessageQuery& query, bool& truncated) {
    // Only fixed fragments make up the text; every value from the request is bound. With
    // the conditions that are present only, SQLite can walk an index in time order.
    std::string sql =
        "SELECT id, received_at, device, peer, channel, kind, label, value, instant, raw, "
        "valid, fault, scaled, unit FROM messages WHERE 1";
    if (query.device) sql += " AND device = ?1";
    if (query.since) sql += " AND received_at >= ?2";
    if (query.until) sql += " AND received_at < ?3";
    if (query.kind) sql += " AND kind = ?4";
    if (query.label) sql += " AND label = ?6";
    if (query.valid) sql += *query.valid ? " AND valid = 1" : " AND valid = 0";
    sql += " ORDER BY received_at DESC, id DESC LIMIT ?5";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("cannot prepare query: ") + sqlite3_errmsg(db_.get()));
    }
    Statement statement(raw);
    sqlite3_stmt* s = statement.get();
    if (query.device) Bind(s, 1, *query.device);
    if (query.since) Bind(s, 2, *query.since);
    if (query.until) Bind(s, 3, *query.until);
    if (query.kind) Bind(s, 4, *query.kind);
    if (query.label) Bind(s, 6, *query.label);
    sqlite3_bind_int64(s, 5, query.limit + 1);

    std::vector<MessageRow> rows;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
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
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(s, 9));
        row.raw.assign(blob ? blob : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 9)));
        row.valid = sqlite3_column_int(s, 10) != 0;
        row.fault = OptionalText(s, 11);
        if (sqlite3_column_type(s, 12) != SQLITE_NULL) row.scaled = sqlite3_column_double(s, 12);
        row.unit = OptionalText(s, 13);
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        throw std::runtime_error(std::string("cannot read messages: ") + sqlite3_errmsg(db_.get()));
    }
    truncated = rows.size() > static_cast<std::size_t>(query.limit);
    if (truncated) rows.pop_back();
    std::reverse(rows.begin(), rows.end());
    return rows;
}

std::vector<ReadOnlyDatabase::LastSeen> ReadOnlyDatabase::LastMessages() {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(),
                           "SELECT device, IFNULL(channel, -1), MAX(received_at) FROM messages "
                           "GROUP BY device, channel",
                           -1, &raw, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("cannot prepare query: ") + sqlite3_errmsg(db_.get()));
    }
    Statement statement(raw);
    std::vector<LastSeen> out;
    while (sqlite3_step(raw) == SQLITE_ROW) {
        out.push_back({ColumnText(raw, 0), sqlite3_column_int(raw, 1), ColumnText(raw, 2)});
    }
    return out;
}

std::vector<ReadOnlyDatabase::InvalidCount> ReadOnlyDatabase::InvalidSince(
    const std::string& since) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(),
                           "SELECT device, IFNULL(channel, -1), substr(received_at, 1, 16), "
                           "COUNT(*) FROM messages WHERE received_at >= ?1 AND valid = 0 "
                           "GROUP BY 1, 2, 3",
                           -1, &raw, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("cannot prepare query: ") + sqlite3_errmsg(db_.get()));
    }
    Statement statement(raw);
    Bind(raw, 1, since);
    std::vector<InvalidCount> out;
    while (sqlite3_step(raw) == SQLITE_ROW) {
        out.push_back({ColumnText(raw, 0), sqlite3_column_int(raw, 1), ColumnText(raw, 2),
                       sqlite3_column_int64(raw, 3)});
    }
    return out;
}

}  // namespace quorvel::server::web
