// The message database in PostgreSQL (or an engine that speaks its protocol), through libpq.
#pragma once

#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/ChunkPacker.h"
#include "store/MessageStore.h"
#include "store/SummaryDays.h"

namespace quorvel::server {

// The messages table with the columns of SqliteStore's; times are timestamptz, raw is bytea,
// valid is boolean. Batches go in by one COPY each, in COPY's text form: values travel as data,
// never as SQL. Rows are read in the order of received_at, then id: id is unique, but only the
// rows of one connection, which one server writes in one session, are numbered in their order.
class PgStore final : public MessageStore {
  public:
    // Connects to the libpq connection URI. kWrite and kUpdate refuse (throw StorageError) a
    // messages table of another program, before changing anything, create the table and its
    // index when they are missing and add scaled and unit to a table of the earlier version.
    // Every mode refuses a database it cannot reach (SQLITE_CANTOPEN).
    explicit PgStore(const std::string& uri, Mode mode = Mode::kWrite);

    // One COPY. A connection found lost is made again first; a failure leaves the connection
    // to be made again at the next call. When the connection broke after the whole COPY was
    // sent, the next call with the same batch first looks whether it was stored, and then
    // does not store it twice.
    void Insert(const std::vector<MessageRow>& rows) override;
    void Read(const RowFilter& filter,
              const std::function<void(const MessageRow&)>& visit) override;
    // The read side of the web view. The newest rows that pass filter (and have valid, when
    // given), at most limit, in the order they were stored.
    std::vector<MessageRow> ReadNewest(const RowFilter& filter, std::optional<bool> valid,
                                       std::size_t limit);
    // The rows of a fixed query with bound text parameters (null: SQL NULL), each a text or null
    // per column.
    using Tuple = std::vector<std::optional<std::string>>;
    std::vector<Tuple> Select(const char* sql,
                              const std::vector<std::optional<std::string>>& params);

    // One DELETE of the oldest rows received before `before`, at most limit of them.
    std::size_t DeleteBefore(const std::string& before, std::size_t limit) override;
    // One transaction: the rows it packs are deleted in it, and a batch another server packed
    // meanwhile makes it roll back and pack nothing.
    PackResult Pack(const std::string& before, std::size_t limit) override;
    // 2000 rows of 100 Pis took 0.58 s, 20000 rows 0.77 s (quorvel-server-pack-bench).
    std::size_t PackRowsPerTransaction() const override { return 20000; }
    StoredCounts Counts() override;
    std::size_t DeleteSummariesBefore(const std::string& before, std::size_t limit) override;
    std::size_t FoldSummaries(std::size_t limit) override;
    bool HasUnits() const override { return hasUnits_; }
    // postgresql://USER@HOST:PORT/DBNAME, without a password.
    std::string Describe() const override { return described_; }

  private:
    struct Finisher {
        void operator()(PGconn* connection) const { PQfinish(connection); }
    };
    struct Clearer {
        void operator()(PGresult* result) const { PQclear(result); }
    };
    using Connection = std::unique_ptr<PGconn, Finisher>;
    using Result = std::unique_ptr<PGresult, Clearer>;

    Connection NewConnection();
    void Connect();
    void ReadRows(const RowFilter& filter, const std::function<void(const MessageRow&)>& visit,
                  PGconn* chunkConnection);
    // Reconnects when the last call lost the connection.
    void EnsureConnected();
    Result Exec(const char* sql, ExecStatusType want);
    // Text parameters (null where nulls says), the last one binary when binaryLast.
    Result ExecParams(const char* sql, const std::vector<std::string>& texts,
                      const std::vector<bool>& nulls = {}, bool binaryLast = false);
    // Inserts a new chunk or updates one packed before, inside the caller's transaction; false
    // when the chunk to update is no longer as planned.
    bool WriteChunk(const ChunkWrite& write);
    std::size_t DeleteChunkDetail(const std::string& before, std::size_t limit);
    // The days of folded summaries whose messages were all received before, while about
    // limit of their minutes are left to take; returns the minutes deleted.
    std::size_t DeleteSummaryDays(std::int64_t beforeMicros, std::int64_t limit);
    std::optional<DayRow> LoadDay(const DayKey& key, std::int64_t day);
    void WriteDay(const DayRow& row);
    void CreateSchema();
    // Throws what the connection reports; forgets a connection that is gone.
    [[noreturn]] void Fail(const std::string& what, const PGresult* result = nullptr);

    // After a COPY whose answer was lost with the connection: true when the same batch (rows)
    // was stored then. Forgets the doubt either way.
    bool StoredBeforeTheLoss(const std::vector<MessageRow>& rows);

    // The batch of such a COPY, known by its size and last row.
    struct Unsure {
        std::size_t rows;
        std::string peer;
        std::string receivedAt;
        std::string raw;
    };

    std::string uri_;
    std::string described_;
    Mode mode_;
    bool hasUnits_ = true;
    Connection connection_;
    bool everConnected_ = false;
    std::string copyBuffer_;
    std::optional<Unsure> unsure_;
    bool hasChunks_ = true;
    bool hasDays_ = true;  // the summary_days table
    ChunkPacker packer_;
    std::string packedUpTo_ = "-infinity";
    std::int64_t packedUpToId_ = 0;
};

// The COPY text form of one row (the columns after id, tab-separated, ending in a newline).
std::string CopyTextRow(const MessageRow& row);

// A time of the server's text form ("2024-03-05T13:07:09.123456Z", years before 1 as "-001")
// as PostgreSQL reads it ("... BC" for those years), and back from to_char's "...BC"/"...AD".
std::string ToPgTime(const std::string& text);
std::string FromPgTime(const std::string& text);

// The bytes of a bytea column read as text ("\x" and hex digits); empty for any other text.
std::string FromHexBytes(const char* text, std::size_t length);

}  // namespace quorvel::server
