#include "store/CompactRowWriter.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/TimeBound.h"
#include "store/MessageStore.h"
#include "store/SqliteColumns.h"
#include "store/SqliteRows.h"

namespace quorvel::server {

namespace {

// The powers of ten a scaled value may be kept times, each exact as a double.
constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3,  1e4,  1e5, 1e6,
                                   1e7, 1e8, 1e9, 1e10, 1e11, 1e12};
constexpr int kMostDigits = 12;
// SQLite keeps an integer below 2^47 in six bytes or fewer, a real in eight.
constexpr double kSmallIntegers = 140737488355328.0;

// scaled as an integer n with n / 10^digits giving it back bit for bit, as the view's division
// does; nothing where there is no such n of six bytes or fewer.
std::optional<std::int64_t> TimesPowerOfTen(double scaled, int digits) {
    const double power = kPowersOfTen[digits];
    const double n = std::nearbyint(scaled * power);
    if (!(std::fabs(n) < kSmallIntegers)) return std::nullopt;  // NaN too
    const auto times = static_cast<std::int64_t>(n);
    const double back = static_cast<double>(times) / power;
    if (std::memcmp(&back, &scaled, sizeof back) != 0) return std::nullopt;  // -0.0 too
    return times;
}

}  // namespace

bool RebuildsRaw(const RowView& row) {
    if (!row.value) return false;
    const std::string_view label = row.label.value_or(std::string_view());
    if (row.raw.size() <= label.size() || row.raw.substr(0, label.size()) != label) return false;
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *row.value).ptr;
    return row.raw.substr(label.size()) == std::string_view(digits, end - digits);
}

bool RebuildsInstant(const RowView& row) {
    // strftime writes years after 9999 with more digits.
    constexpr std::int64_t kLastSecondOf9999 = 253402300799;
    if (row.kind != "time" || !row.value || !row.instant || *row.value < 0 ||
        *row.value > kLastSecondOf9999) {
        return false;
    }
    const std::string micros = FormatUtcMicros(*row.value * 1000000);
    return row.instant->size() == 20 && micros.compare(0, 19, row.instant->substr(0, 19)) == 0 &&
           row.instant->back() == 'Z';
}

CompactRowWriter::CompactRowWriter(sqlite3* db, SqliteRows rows)
    : db_(db), perRow_(rows.Form() == SqliteRows::Layout::kCompactPerRow) {
    // A column has the same parameter in both forms; the second leaves out ?2, ?3, ?4 and ?8.
    insert_ = Prepare(
        perRow_ ? "INSERT INTO message_rows (at_us, connection, kind, label, value, instant, "
                  "raw, valid, fault, scaled, id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                  "?10, ?11)"
                : "INSERT INTO message_rows (at_us, value, instant, raw, fault, scaled, id, "
                  "stream) VALUES (?1, ?5, ?6, ?7, ?9, ?10, ?11, ?12)");
    if (!perRow_) {
        findStream_ = Prepare(
            "SELECT id FROM streams WHERE connection = ?1 AND kind = ?2 AND label IS ?3 AND "
            "valid = ?4 AND scaled_divisor IS ?5 AND instant_from_value IS ?6");
        makeStream_ = Prepare(
            "INSERT INTO streams (connection, kind, label, valid, scaled_divisor, "
            "instant_from_value) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    }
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
    // Only a time that comes back as the same text is stored as one.
    const auto micros = receivedAt_.Micros(receivedAt);
    if (!micros || *micros < 0) {
        throw StorageError("cannot store message: received_at \"" + std::string(receivedAt) +
                               "\" is not a time in the form 2024-03-05T13:07:09.123456Z",
                           SQLITE_MISMATCH);
    }
    return *micros;
}

std::int64_t CompactRowWriter::FindOrMake(sqlite3_stmt* find, sqlite3_stmt* make, bool* made) {
    if (made) *made = false;
    if (find) {
        const int rc = sqlite3_step(find);
        const std::int64_t id = rc == SQLITE_ROW ? sqlite3_column_int64(find, 0) : 0;
        sqlite3_reset(find);
        if (rc == SQLITE_ROW) return id;
        if (rc != SQLITE_DONE) Fail("cannot read the names of rows", rc);
    }
    if (made) *made = true;
    const int mrc = sqlite3_step(make);
    sqlite3_reset(make);
    if (mrc != SQLITE_DONE) Fail("cannot store the name of a row", mrc);
    return sqlite3_last_insert_rowid(db_);
}

CompactRowWriter::Connection& CompactRowWriter::ConnectionOf(const RowView& row) {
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
    Connection connection;
    connection.id = FindOrMake(findConnection_.get(), makeConnection_.get(), &connection.madeHere);
    madeConnections_.push_back(key_);
    return connections_.emplace(key_, std::move(connection)).first->second;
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

std::int64_t CompactRowWriter::StreamId(Connection& connection, const StreamKey& key) {
    for (const auto& [known, id] : connection.streams) {
        if (known == key) return id;
    }
    for (sqlite3_stmt* s : {findStream_.get(), makeStream_.get()}) {
        sqlite3_bind_int64(s, 1, connection.id);
        sqlite3_bind_int(s, 2, key.kind);
        if (key.label >= 0) {
            sqlite3_bind_int64(s, 3, key.label);
        } else {
            sqlite3_bind_null(s, 3);
        }
        sqlite3_bind_int(s, 4, key.valid ? 1 : 0);
        if (key.digits >= 0) {
            sqlite3_bind_double(s, 5, kPowersOfTen[key.digits]);
        } else {
            sqlite3_bind_null(s, 5);
        }
        if (key.instantFromValue) {
            sqlite3_bind_int(s, 6, 1);
        } else {
            sqlite3_bind_null(s, 6);
        }
    }
    // The rows of a connection this writer made come to this writer alone, so it has no
    // streams but those made here. (Were they dealt out to several writers, as a benchmark
    // may, a second stream of the same name would read the same.)
    const std::int64_t id =
        FindOrMake(connection.madeHere ? nullptr : findStream_.get(), makeStream_.get());
    connection.streams.emplace_back(key, id);
    madeStreams_.push_back(&connection);
    return id;
}

CompactRowWriter::KeptScaled CompactRowWriter::Keep(double scaled,
                                                    std::optional<std::int64_t> label) {
    if (!label) return {};
    // A label's values have the digits of its calibration: the most that one needed serve
    // the next, and the count only grows, so that its rows stay in few streams. A value with
    // more than 12 is kept as it is, and leaves the count as it was.
    int& digits = scaledDigits_[*label];
    for (int tried = digits; tried <= kMostDigits; ++tried) {
        if (const auto times = TimesPowerOfTen(scaled, tried)) {
            digits = tried;
            return {*times, tried};
        }
    }
    return {};
}

void CompactRowWriter::BindPerRow(sqlite3_stmt* s, const RowView& row, int kind,
                                  std::int64_t connection, std::optional<std::int64_t> label) {
    sqlite3_bind_int64(s, 2, connection);
    sqlite3_bind_int(s, 3, kind);
    if (label) {
        sqlite3_bind_int64(s, 4, *label);
    } else {
        sqlite3_bind_null(s, 4);
    }
    BindRowText(s, 6, row.instant);
    sqlite3_bind_int(s, 8, row.valid ? 1 : 0);
    if (row.scaled) {
        sqlite3_bind_double(s, 10, *row.scaled);
    } else {
        sqlite3_bind_null(s, 10);
    }
}

void CompactRowWriter::BindStream(sqlite3_stmt* s, const RowView& row, int kind,
                                  Connection& connection, std::optional<std::int64_t> label) {
    KeptScaled kept;
    if (row.scaled) kept = Keep(*row.scaled, label);
    if (!row.scaled) {
        sqlite3_bind_null(s, 10);
    } else if (kept.digits >= 0) {
        sqlite3_bind_int64(s, 10, kept.times);
    } else {
        sqlite3_bind_double(s, 10, *row.scaled);
    }
    // Left out where the view rebuilds it.
    const bool instantFromValue = RebuildsInstant(row);
    if (instantFromValue) {
        sqlite3_bind_null(s, 6);
    } else {
        BindRowText(s, 6, row.instant);
    }
    sqlite3_bind_int64(
        s, 12,
        StreamId(connection, {label.value_or(-1), kind, row.valid, kept.digits, instantFromValue}));
}

void CompactRowWriter::Insert(const RowView& row, std::optional<std::int64_t> id) {
    const int kind = RowKindId(row.kind);
    if (kind < 0) {
        throw StorageError(
            "cannot store message: \"" + std::string(row.kind) + "\" is not a kind of message",
            SQLITE_MISMATCH);
    }
    const std::int64_t micros = Micros(row.receivedAt);
    Connection& connection = ConnectionOf(row);
    const std::optional<std::int64_t> label = LabelId(row);
    sqlite3_stmt* s = insert_.get();
    // Every parameter is bound for every row, NULLs included: no clearing needed. Those of the
    // columns that differ between the forms are bound by BindPerRow or BindStream.
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, micros);
    if (row.value) {
        sqlite3_bind_int64(s, 5, *row.value);
    } else {
        sqlite3_bind_null(s, 5);
    }
    if (RebuildsRaw(row)) {
        sqlite3_bind_null(s, 7);
    } else if (row.raw.empty()) {
        sqlite3_bind_zeroblob(s, 7, 0);  // not NULL, whatever the view's data() is
    } else {
        sqlite3_bind_blob(s, 7, row.raw.data(), static_cast<int>(row.raw.size()), SQLITE_STATIC);
    }
    BindRowText(s, 9, row.fault);
    if (id) {
        sqlite3_bind_int64(s, 11, *id);
    } else {
        sqlite3_bind_null(s, 11);
    }
    if (perRow_) {
        BindPerRow(s, row, kind, connection.id, label);
    } else {
        BindStream(s, row, kind, connection, label);
    }
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) Fail("cannot store message", rc);
}

void CompactRowWriter::Committed() {
    madeConnections_.clear();
    madeLabels_.clear();
    madeStreams_.clear();
}

void CompactRowWriter::RolledBack() {
    // Streams first: the connections they are kept with may go next. A connection's streams
    // are in the order they were made, so those of the transaction are its last.
    for (Connection* connection : madeStreams_) connection->streams.pop_back();
    for (const std::string& key : madeConnections_) connections_.erase(key);
    for (const std::string& key : madeLabels_) labels_.erase(key);
    // Label ids may be made again for other labels.
    scaledDigits_.clear();
    Committed();
}

}  // namespace quorvel::server
