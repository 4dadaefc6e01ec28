#include "store/CompactRowWriter.h"

#include <charconv>

#include "common/TimeBound.h"
#include "store/MessageStore.h"
#include "store/SqliteColumns.h"
#include "store/SqliteRows.h"

namespace quorvel::server {

namespace {

// "YYYY-MM-DDTHH:MM:SS." of received_at, and the fraction's six digits with "Z" after it.
constexpr std::size_t kSecondLength = 20;
constexpr std::size_t kTextLength = kSecondLength + 7;

// Whether raw is what the view rebuilds from label and value: the label, if any, then the value.
bool RebuildsRaw(const RowView& row) {
    if (!row.value) return false;
    const std::string_view label = row.label.value_or(std::string_view());
    if (row.raw.size() <= label.size() || row.raw.substr(0, label.size()) != label) return false;
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *row.value).ptr;
    return row.raw.substr(label.size()) == std::string_view(digits, end - digits);
}

}  // namespace

CompactRowWriter::CompactRowWriter(sqlite3* db) : db_(db) {
    insert_ = Prepare(
        "INSERT INTO message_rows (at_us, connection, kind, label, value, instant, raw, valid, "
        "fault, scaled, id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    findConnection_ =
        Prepare("SELECT id FROM connections WHERE device = ?1 AND peer = ?2 AND channel IS ?3");
    makeConnection_ =
        Prepare("INSERT INTO connections (device, peer, channel) VALUES (?1, ?2, ?3)");
    findLabel_ = Prepare("SELECT id FROM labels WHERE label = ?1 AND unit IS ?2");
    makeLabel_ = Prepare("INSERT INTO labels (label, unit) VALUES (?1, ?2)");
}

CompactRowWriter::Statement CompactRowWriter::Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
    if (rc != SQLITE_OK) Fail("cannot prepare statement", rc);
    return Statement(statement);
}

void CompactRowWriter::Fail(const std::string& what, int code) {
    throw StorageError(what + ": " + sqlite3_errmsg(db_), code & 0xff);
}

std::int64_t CompactRowWriter::Micros(std::string_view receivedAt) {
    // Rows come many to a second: only the fraction is read while the second stays.
    if (receivedAt.size() == kTextLength && receivedAt.back() == 'Z' &&
        receivedAt.substr(0, kSecondLength) == second_) {
        std::int64_t fraction = 0;
        bool digits = true;
        for (const char c : receivedAt.substr(kSecondLength, 6)) {
            digits = digits && c >= '0' && c <= '9';
            fraction = fraction * 10 + (c - '0');
        }
        if (digits) return secondMicros_ + fraction;
    }
    const auto micros = ParseUtcMicros(receivedAt);
    // Only a time that comes back as the same text is stored as one.
    if (!micros || *micros < 0 || FormatUtcMicros(*micros) != receivedAt) {
        throw StorageError("cannot store message: received_at \"" + std::string(receivedAt) +
                               "\" is not a time in the form 2024-03-05T13:07:09.123456Z",
                           SQLITE_MISMATCH);
    }
    second_.assign(receivedAt.substr(0, kSecondLength));
    secondMicros_ = *micros - *micros % 1000000;
    return *micros;
}

std::int64_t CompactRowWriter::FindOrMake(sqlite3_stmt* find, sqlite3_stmt* make) {
    std::int64_t id = 0;
    const int rc = sqlite3_step(find);
    if (rc == SQLITE_ROW) {
        id = sqlite3_column_int64(find, 0);
    } else if (rc != SQLITE_DONE) {
        sqlite3_reset(find);
        Fail("cannot read the names of rows", rc);
    }
    sqlite3_reset(find);
    if (rc == SQLITE_ROW) return id;
    const int mrc = sqlite3_step(make);
    sqlite3_reset(make);
    if (mrc != SQLITE_DONE) Fail("cannot store the name of a row", mrc);
    return sqlite3_last_insert_rowid(db_);
}

std::int64_t CompactRowWriter::ConnectionId(const RowView& row) {
    key_.assign(row.device).push_back('\0');
    key_.append(row.peer).push_back('\0');
    if (row.channel) key_.append(std::to_string(*row.channel));
    const auto found = connections_.find(key_);
    if (found != connections_.end()) return found->second;
    for (sqlite3_stmt* s : {findConnection_.get(), makeConnection_.get()}) {
        BindRowText(s, 1, row.device);
        BindRowText(s, 2, row.peer);
        if (row.channel) {
            sqlite3_bind_int(s, 3, *row.channel);
        } else {
            sqlite3_bind_null(s, 3);
        }
    }
    const std::int64_t id = FindOrMake(findConnection_.get(), makeConnection_.get());
    connections_.emplace(key_, id);
    madeConnections_.push_back(key_);
    return id;
}

std::optional<std::int64_t> CompactRowWriter::LabelId(const RowView& row) {
    if (!row.label) {
        // A unit names its label: without one there is nothing to keep it by.
        if (row.unit)
            throw StorageError("cannot store message: a unit without a label", SQLITE_MISMATCH);
        return std::nullopt;
    }
    key_.assign(*row.label).push_back('\0');
    if (row.unit) key_.append(*row.unit).push_back('\0');
    const auto found = labels_.find(key_);
    if (found != labels_.end()) return found->second;
    for (sqlite3_stmt* s : {findLabel_.get(), makeLabel_.get()}) {
        BindRowText(s, 1, *row.label);
        BindRowText(s, 2, row.unit);
    }
    const std::int64_t id = FindOrMake(findLabel_.get(), makeLabel_.get());
    labels_.emplace(key_, id);
    madeLabels_.push_back(key_);
    return id;
}

void CompactRowWriter::Insert(const RowView& row, std::optional<std::int64_t> id) {
    const int kind = RowKindId(row.kind);
    if (kind < 0) {
        throw StorageError(
            "cannot store message: \"" + std::string(row.kind) + "\" is not a kind of message",
            SQLITE_MISMATCH);
    }
    const std::int64_t micros = Micros(row.receivedAt);
    const std::int64_t connection = ConnectionId(row);
    const std::optional<std::int64_t> label = LabelId(row);
    sqlite3_stmt* s = insert_.get();
    // Every parameter is bound for every row, NULLs included: no clearing needed.
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, micros);
    sqlite3_bind_int64(s, 2, connection);
    sqlite3_bind_int(s, 3, kind);
    if (label) {
        sqlite3_bind_int64(s, 4, *label);
    } else {
        sqlite3_bind_null(s, 4);
    }
    if (row.value) {
        sqlite3_bind_int64(s, 5, *row.value);
    } else {
        sqlite3_bind_null(s, 5);
    }
    BindRowText(s, 6, row.instant);
    if (RebuildsRaw(row)) {
        sqlite3_bind_null(s, 7);
    } else if (row.raw.empty()) {
        sqlite3_bind_zeroblob(s, 7, 0);  // not NULL, whatever the view's data() is
    } else {
        sqlite3_bind_blob(s, 7, row.raw.data(), static_cast<int>(row.raw.size()), SQLITE_STATIC);
    }
    sqlite3_bind_int(s, 8, row.valid ? 1 : 0);
    BindRowText(s, 9, row.fault);
    if (row.scaled) {
        sqlite3_bind_double(s, 10, *row.scaled);
    } else {
        sqlite3_bind_null(s, 10);
    }
    if (id) {
        sqlite3_bind_int64(s, 11, *id);
    } else {
        sqlite3_bind_null(s, 11);
    }
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) Fail("cannot store message", rc);
}

void CompactRowWriter::Committed() {
    madeConnections_.clear();
    madeLabels_.clear();
}

void CompactRowWriter::RolledBack() {
    for (const std::string& key : madeConnections_) connections_.erase(key);
    for (const std::string& key : madeLabels_) labels_.erase(key);
    Committed();
}

}  // namespace quorvel::server
