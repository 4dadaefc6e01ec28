// Where an SQLite database keeps the messages that are rows: the compact table of this version
// (receive times as integer microseconds, each row's connection, kind, label and validity as the
// id of its stream, raw only where it cannot be rebuilt), or that of the first compact version
// (the ids of connection, kind and label in every row), or the messages table of text columns of
// an earlier one. A database keeps the form it was made with. The queries of the store, the
// summary and the web view are written once for all three through it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::server {

// The tables and views of this version's compact rows, made with a new database.
extern const char* const kCompactRowsSchema;

// The kinds of message in the order of their ids in the kinds table.
extern const char* const kRowKinds[8];
// The SQL that puts them into the kinds table (after kCompactRowsSchema).
std::string RowKindsSql();
// The id of a kind; -1 for a text that is none.
int RowKindId(std::string_view kind);

class SqliteRows {
  public:
    enum class Layout { kText, kCompactPerRow, kCompact };

    // The rows of the database db has open: compact where it has the message_rows table.
    static SqliteRows Of(sqlite3* db);
    // Those of the first compact version where db's message_rows table has them, else this
    // version's.
    static SqliteRows CompactOf(sqlite3* db);
    static SqliteRows Compact() { return SqliteRows(Layout::kCompact); }
    static SqliteRows Text() { return SqliteRows(Layout::kText); }

    Layout Form() const { return layout_; }
    bool IsCompact() const { return layout_ != Layout::kText; }
    // The table the rows are stored in.
    const char* Table() const { return IsCompact() ? "message_rows" : "messages"; }
    // The same with their kind and valid columns, for counting.
    const char* Counted() const;
    // What to read them from: the columns of the messages table and, where compact, at_us.
    const char* From() const { return IsCompact() ? "message_rows_text" : "messages"; }
    // The column to compare and order receive times by.
    const char* Time() const { return IsCompact() ? "at_us" : "received_at"; }
    // The received_at text of an expression of Time()'s values (e.g. "MAX(at_us)").
    std::string TimeText(const std::string& expression) const;
    // Binds a bound in received_at's text form (or the beginning of one, FirstMicrosFrom) for a
    // comparison with Time() as the texts would compare; "" is before every time.
    void BindTime(sqlite3_stmt* s, int index, const std::string& text) const;

  private:
    explicit SqliteRows(Layout layout) : layout_(layout) {}
    Layout layout_;
};

// The first time whose received_at text is not less than text, a time in that form or the
// beginning of one ("2024-03-05T13"). Throws StorageError for any other text.
std::int64_t FirstMicrosFrom(const std::string& text);

// The received_at text of a column of Time(): the text, or the integer microseconds
// formatted.
std::string ColumnReceivedAt(sqlite3_stmt* s, int index);

// received_at's text of microseconds since the epoch, as SQL: the same as FormatUtcMicros for
// every time from 1970 to 9999.
std::string SqlUtcText(const std::string& micros);

}  // namespace quorvel::server
