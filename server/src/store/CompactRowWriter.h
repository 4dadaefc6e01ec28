// Inserts rows into the compact table (SqliteRows.h) inside the caller's transaction: names the
// connection, label and stream of each by an id, made the first time it comes, keeps raw only
// where the view cannot rebuild it, nor instant where it is the UTC time of a time message's
// value, and a scaled value as an integer where the view's division gives it back exactly.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/RowView.h"
#include "common/TimeBound.h"
#include "store/SqliteRows.h"

namespace quorvel::server {

// Whether the view rebuilds a row's raw from its label and value (the label, if any, then the
// value in decimal), so that the row leaves it out.
bool RebuildsRaw(const RowView& row);
// Whether the view rebuilds a time message's instant from its value, the UTC time as strftime
// writes it ("2024-03-05T13:07:09Z" for 1709644029).
bool RebuildsInstant(const RowView& row);

class CompactRowWriter {
  public:
    // rows: either compact form.
    CompactRowWriter(sqlite3* db, SqliteRows rows);

    // Inserts one row with id, or the next id where id is nullopt. Throws StorageError.
    void Insert(const RowView& row, std::optional<std::int64_t> id);
    // After the transaction: the ids made in it are kept, or forgotten with its rollback.
    void Committed();
    void RolledBack();

  private:
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

    // What a stream's rows share besides their connection.
    struct StreamKey {
        std::int64_t label;  // -1: none
        int kind;
        bool valid;
        int digits;  // scaled kept times 10^digits; -1: as it is
        bool instantFromValue;
        bool operator==(const StreamKey& o) const {
            return label == o.label && kind == o.kind && valid == o.valid && digits == o.digits &&
                   instantFromValue == o.instantFromValue;
        }
    };
    // A connection's id, and those of its streams: a connection has a few, so they are found
    // by looking through them, with no second lookup per row.
    struct Connection {
        std::int64_t id = 0;
        bool madeHere = false;  // by this writer
        std::vector<std::pair<StreamKey, std::int64_t>> streams;
    };
    // A scaled value as the row keeps it: an integer times 10^-digits, or as it is.
    struct KeptScaled {
        std::int64_t times = 0;
        int digits = -1;
    };

    Statement Prepare(const char* sql);
    [[noreturn]] void Fail(const std::string& what, int code);
    std::int64_t Micros(std::string_view receivedAt);
    Connection& ConnectionOf(const RowView& row);
    std::optional<std::int64_t> LabelId(const RowView& row);
    std::int64_t StreamId(Connection& connection, const StreamKey& key);
    KeptScaled Keep(double scaled, std::optional<std::int64_t> label);
    // The id that find gives for the bound name, or the one make makes (made: whether it did);
    // find null: made without looking.
    std::int64_t FindOrMake(sqlite3_stmt* find, sqlite3_stmt* make, bool* made = nullptr);
    void BindPerRow(sqlite3_stmt* s, const RowView& row, int kind, std::int64_t connection,
                    std::optional<std::int64_t> label);
    void BindStream(sqlite3_stmt* s, const RowView& row, int kind, Connection& connection,
                    std::optional<std::int64_t> label);

    sqlite3* db_;
    bool perRow_;  // the first compact form: connection, kind, label and valid in every row
    Statement insert_, findConnection_, makeConnection_, findLabel_, makeLabel_, findStream_,
        makeStream_;
    // Its elements stay where they are as it grows: madeStreams_ points at them.
    std::unordered_map<std::string, Connection> connections_;
    std::unordered_map<std::string, std::int64_t> labels_;
    // The names given an id by the open transaction.
    std::vector<std::string> madeConnections_, madeLabels_;
    std::vector<Connection*> madeStreams_;  // the connection of each, once per stream
    // Per label id, the decimal digits its scaled values were last kept with.
    std::unordered_map<std::int64_t, int> scaledDigits_;
    std::string key_;  // reused for each lookup
    ReceivedAtReader receivedAt_;
};

}  // namespace quorvel::server
