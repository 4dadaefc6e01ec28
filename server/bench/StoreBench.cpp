// Rows per second and bytes per row of each storage backend: batches of rows from many devices,
// interleaved as a busy server receives them, each batch one Insert (one transaction, or one
// COPY). Not a test: it prints figures.
//
//   quorvel-store-bench [--rows N] [--batch N] [--devices N] [--streams N] DB...
// --streams N writes from N threads at once, each with a connection of its own (as N server
// instances writing one database would), the batches dealt out in turn.
// Each DB is an SQLite path (a fresh file) or a PostgreSQL URI (an empty database);
// "own-postgresql" starts a PostgreSQL server of its own (fsync on) for the run.
// Beside its own rate it prints the rate of the plain reference on the same rows in the same
// run, and the ratio of the two: for SQLite the sqlite3 C API's own bulk insert into a fresh file
// of the same schema and settings (one prepared INSERT, the batch's rows in one transaction); for
// PostgreSQL one COPY of every row, its text made before the clock starts, into the emptied table.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/RowView.h"
#include "common/TimeBound.h"
#include "store/CompactRowWriter.h"
#include "store/MessageStore.h"
#include "store/OpenStore.h"
#include "store/SqliteRows.h"
#include "store/SqliteStore.h"
#ifdef QUORVEL_HAVE_POSTGRESQL
#include <libpq-fe.h>

#include "PgServer.h"
#include "store/PgStore.h"
#endif

namespace qs = quorvel::server;

namespace {

struct Settings {
    std::size_t rows = 200000;
    std::size_t batch = 2000;
    std::size_t devices = 5000;
    std::size_t streams = 1;
};

// The n-th row a server with this many devices receives: devices take turns, each sending
// readings, now and then a time or a count.
qs::MessageRow RowAt(std::size_t n, std::size_t devices) {
    const std::size_t device = n % devices;
    const std::size_t turn = n / devices;
    qs::MessageRow row;
    const long long micros = 1709644029000000LL + static_cast<long long>(n) * 100;
    char at[40];
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    const std::size_t len = std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(at + len, sizeof at - len, ".%06lldZ", micros % 1000000);
    row.receivedAt = at;
    row.device = "10." + std::to_string(device / 65536 % 256) + "." +
                 std::to_string(device / 256 % 256) + "." + std::to_string(device % 256);
    row.valid = true;
    if (turn % 25 == 24) {
        row.peer = row.device + ":40001";
        row.channel = 1;
        row.kind = "time";
        row.raw = "Tue, 05 Mar 2024 14:07:09 +0100";
        row.value = 1709644029;
        row.instant = "2024-03-05T13:07:09Z";
    } else if (turn % 25 == 23) {
        row.peer = row.device + ":40000";
        row.channel = 0;
        row.kind = "count";
        row.raw = std::to_string(turn % 100);
        row.value = static_cast<std::int64_t>(turn % 100);
    } else {
        row.peer = row.device + ":40002";
        row.channel = 2;
        row.kind = "reading";
        row.label = turn % 2 ? "Thermometer" : "Potentiometer";
        row.value = static_cast<std::int64_t>((n * 7919) % 65536);
        row.raw = *row.label + std::to_string(*row.value);
    }
    return row;
}

// Bytes the backend uses for the table now: an SQLite file with its WAL, or PostgreSQL's
// table with its indexes and TOAST.
double StoredBytes(const std::string& db) {
#ifdef QUORVEL_HAVE_POSTGRESQL
    if (qs::IsPostgresUri(db)) {
        PGconn* c = PQconnectdb(db.c_str());
        PGresult* r = PQexec(c, "VACUUM ANALYZE messages");
        PQclear(r);
        r = PQexec(c, "SELECT pg_total_relation_size('messages')");
        const double bytes =
            PQresultStatus(r) == PGRES_TUPLES_OK ? std::atof(PQgetvalue(r, 0, 0)) : -1;
        PQclear(r);
        PQfinish(c);
        return bytes;
    }
#endif
    double bytes = 0;
    for (const char* suffix : {"", "-wal"}) {
        struct stat st {};
        if (stat((db + suffix).c_str(), &st) == 0) bytes += static_cast<double>(st.st_size);
    }
    return bytes;
}

using Batches = std::vector<std::vector<qs::MessageRow>>;

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void SqliteExec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string why = error ? error : "?";
        sqlite3_free(error);
        throw std::runtime_error(std::string("reference: ") + sql + ": " + why);
    }
}

void BindText(sqlite3_stmt* s, int index, const std::optional<std::string>& text) {
    if (text) {
        sqlite3_bind_text(s, index, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
    } else {
        sqlite3_bind_null(s, index);
    }
}

// One row of the compact table as the reference inserts it, its names already ids.
struct CompactRow {
    sqlite3_int64 micros = 0, stream = 0;
    std::optional<sqlite3_int64> value;
    const qs::MessageRow* row = nullptr;  // instant, fault and scaled
    bool rawKept = true;
    bool instantKept = true;
};

// The rows of batches for the compact table; the names of connections, labels and streams
// are stored on the way, each once. Scaled values, if any, are kept as they are; the instant of
// a time message only where it is not its value's UTC time.
std::vector<CompactRow> CompactRows(sqlite3* c, const Batches& batches) {
    std::map<std::tuple<std::string, std::string, std::optional<int>>, sqlite3_int64> connections;
    std::map<std::pair<std::string, std::optional<std::string>>, sqlite3_int64> labels;
    std::map<std::tuple<sqlite3_int64, int, std::optional<sqlite3_int64>, bool, bool>,
             sqlite3_int64>
        streams;
    std::vector<CompactRow> out;
    SqliteExec(c, "BEGIN");
    for (const auto& batch : batches) {
        for (const qs::MessageRow& row : batch) {
            CompactRow r;
            r.micros = qs::ParseUtcMicros(row.receivedAt).value_or(0);
            const int kind = qs::RowKindId(row.kind);
            r.value = row.value;
            r.row = &row;
            r.rawKept = !qs::RebuildsRaw(qs::ViewOf(row));
            auto [conn, freshConn] =
                connections.try_emplace({row.device, row.peer, row.channel}, 0);
            if (freshConn) {
                SqliteExec(c, ("INSERT INTO connections (device, peer, channel) VALUES ('" +
                               row.device + "', '" + row.peer + "', " +
                               (row.channel ? std::to_string(*row.channel) : "NULL") + ")")
                                  .c_str());
                conn->second = sqlite3_last_insert_rowid(c);
            }
            std::optional<sqlite3_int64> labelId;
            if (row.label) {
                auto [label, freshLabel] = labels.try_emplace({*row.label, row.unit}, 0);
                if (freshLabel) {
                    SqliteExec(c, ("INSERT INTO labels (label, unit) VALUES ('" + *row.label +
                                   "', " + (row.unit ? "'" + *row.unit + "'" : "NULL") + ")")
                                      .c_str());
                    label->second = sqlite3_last_insert_rowid(c);
                }
                labelId = label->second;
            }
            r.instantKept = !qs::RebuildsInstant(qs::ViewOf(row));
            const bool fromValue = !r.instantKept;
            auto [stream, freshStream] =
                streams.try_emplace({conn->second, kind, labelId, row.valid, fromValue}, 0);
            if (freshStream) {
                SqliteExec(c, ("INSERT INTO streams (connection, kind, label, valid, "
                               "instant_from_value) VALUES (" +
                               std::to_string(conn->second) + ", " + std::to_string(kind) + ", " +
                               (labelId ? std::to_string(*labelId) : "NULL") + ", " +
                               (row.valid ? "1" : "0") + ", " + (fromValue ? "1" : "NULL") + ")")
                                  .c_str());
                stream->second = sqlite3_last_insert_rowid(c);
            }
            r.stream = stream->second;
            out.push_back(r);
        }
    }
    SqliteExec(c, "COMMIT");
    return out;
}

void BindInt(sqlite3_stmt* s, int index, const std::optional<sqlite3_int64>& value) {
    if (value) {
        sqlite3_bind_int64(s, index, *value);
    } else {
        sqlite3_bind_null(s, index);
    }
}

// SQLite's own bulk insert of the same rows: a fresh file with the store's schema (made by the
// store, before the clock), WAL and synchronous=NORMAL, each batch one transaction. The rows
// go into the compact table as the store keeps them, with the ids of their names and their
// times as integers worked out before the clock starts.
double SqliteReference(const std::string& db, const Batches& batches, std::size_t rows) {
    const std::string path = db + ".reference";
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    qs::OpenStore(path);
    sqlite3* raw = nullptr;
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) {
        sqlite3_close(raw);
        throw std::runtime_error("reference: cannot open " + path);
    }
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> c(raw, sqlite3_close);
    SqliteExec(c.get(), "PRAGMA journal_mode=WAL");
    SqliteExec(c.get(), "PRAGMA synchronous=NORMAL");
    const std::vector<CompactRow> compact = CompactRows(c.get(), batches);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(c.get(),
                       "INSERT INTO message_rows (at_us, stream, value, instant, raw, fault, "
                       "scaled) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       -1, &s, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> insert(s, sqlite3_finalize);
    const auto start = std::chrono::steady_clock::now();
    std::size_t at = 0;
    for (const auto& batch : batches) {
        SqliteExec(c.get(), "BEGIN");
        for (std::size_t n = 0; n < batch.size(); ++n, ++at) {
            const CompactRow& r = compact[at];
            const qs::MessageRow& row = *r.row;
            sqlite3_bind_int64(s, 1, r.micros);
            sqlite3_bind_int64(s, 2, r.stream);
            BindInt(s, 3, r.value);
            if (r.instantKept) {
                BindText(s, 4, row.instant);
            } else {
                sqlite3_bind_null(s, 4);
            }
            if (r.rawKept) {
                sqlite3_bind_blob(s, 5, row.raw.data(), static_cast<int>(row.raw.size()),
                                  SQLITE_STATIC);
            } else {
                sqlite3_bind_null(s, 5);
            }
            BindText(s, 6, row.fault);
            if (row.scaled) {
                sqlite3_bind_double(s, 7, *row.scaled);
            } else {
                sqlite3_bind_null(s, 7);
            }
            if (sqlite3_step(s) != SQLITE_DONE) {
                throw std::runtime_error(std::string("reference: ") + sqlite3_errmsg(c.get()));
            }
            sqlite3_reset(s);
        }
        SqliteExec(c.get(), "COMMIT");
    }
    const double seconds = Since(start);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    return static_cast<double>(rows) / seconds;
}

#ifdef QUORVEL_HAVE_POSTGRESQL
// One COPY of every row into the emptied table, its text (the store's own form) made before the
// clock starts.
double PgReference(const std::string& db, const Batches& batches, std::size_t rows) {
    std::string text;
    for (const auto& batch : batches) {
        for (const qs::MessageRow& row : batch) text += qs::CopyTextRow(row);
    }
    const std::unique_ptr<PGconn, void (*)(PGconn*)> c(PQconnectdb(db.c_str()), PQfinish);
    const auto run = [&](const char* sql, ExecStatusType expected) {
        PGresult* r = PQexec(c.get(), sql);
        const bool fine = PQresultStatus(r) == expected;
        PQclear(r);
        if (!fine) {
            throw std::runtime_error(std::string("reference: ") + sql + ": " +
                                     PQerrorMessage(c.get()));
        }
    };
    run("TRUNCATE messages", PGRES_COMMAND_OK);
    const auto start = std::chrono::steady_clock::now();
    run("COPY messages (received_at, device, peer, channel, kind, label, value, instant, raw, "
        "valid, fault, scaled, unit) FROM STDIN",
        PGRES_COPY_IN);
    constexpr std::size_t kChunk = 1 << 20;
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, text.size() - at);
        if (PQputCopyData(c.get(), text.data() + at, static_cast<int>(n)) != 1) {
            throw std::runtime_error(std::string("reference: ") + PQerrorMessage(c.get()));
        }
    }
    if (PQputCopyEnd(c.get(), nullptr) != 1) {
        throw std::runtime_error(std::string("reference: ") + PQerrorMessage(c.get()));
    }
    bool fine = true;
    while (PGresult* r = PQgetResult(c.get())) {
        fine = fine && PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
    }
    if (!fine) throw std::runtime_error(std::string("reference: ") + PQerrorMessage(c.get()));
    return static_cast<double>(rows) / Since(start);
}
#endif

void Measure(const std::string& db, const std::string& name, const Settings& s) {
    Batches batches;
    for (std::size_t at = 0; at < s.rows; at += s.batch) {
        std::vector<qs::MessageRow> batch;
        for (std::size_t n = at; n < std::min(s.rows, at + s.batch); ++n) {
            batch.push_back(RowAt(n, s.devices));
        }
        batches.push_back(std::move(batch));
    }
    // Every stream's connection is made (and the table created) before the clock starts.
    std::vector<std::unique_ptr<qs::MessageStore>> stores;
    // Each used by its one thread, as the server's writer uses its store.
    for (std::size_t i = 0; i < s.streams; ++i) {
        stores.push_back(qs::OpenStore(db, qs::MessageStore::Mode::kWrite, true));
    }
    std::vector<std::vector<double>> times(s.streams);
    std::vector<std::string> errors(s.streams);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < s.streams; ++i) {
        threads.emplace_back([&, i] {
            try {
                for (std::size_t b = i; b < batches.size(); b += s.streams) {
                    const auto t0 = std::chrono::steady_clock::now();
                    stores[i]->Insert(batches[b]);
                    times[i].push_back(std::chrono::duration<double, std::milli>(
                                           std::chrono::steady_clock::now() - t0)
                                           .count());
                }
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    }
    for (auto& t : threads) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stores.clear();
    for (const std::string& e : errors) {
        if (!e.empty()) throw std::runtime_error(e);
    }
    std::vector<double> millis;
    for (const auto& t : times) millis.insert(millis.end(), t.begin(), t.end());
    std::sort(millis.begin(), millis.end());
    const double bytes = StoredBytes(db);
    const double rate = static_cast<double>(s.rows) / seconds;
    std::printf(
        "%-12s rows %zu  batch %zu  devices %zu  streams %zu  %9.0f rows/s  batch median "
        "%6.1f ms  p99 %6.1f ms  %6.1f bytes/row\n",
        name.c_str(), s.rows, s.batch, s.devices, s.streams, rate, millis[millis.size() / 2],
        millis[millis.size() * 99 / 100], bytes / static_cast<double>(s.rows));
    double reference = 0;
    const char* what = "";
#ifdef QUORVEL_HAVE_POSTGRESQL
    if (qs::IsPostgresUri(db)) {
        reference = PgReference(db, batches, s.rows);
        what = "one COPY of every row";
    }
#endif
    if (!qs::IsPostgresUri(db)) {
        reference = SqliteReference(db, batches, s.rows);
        what = "sqlite3 C API, a transaction per batch";
    }
    std::printf("%-12s reference (%s): %9.0f rows/s; this store %.2f of it\n", name.c_str(), what,
                reference, rate / reference);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    qs::KeepNoSqliteMemoryStatistics();  // as the server does
    Settings s;
    std::vector<std::string> dbs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc &&
            (arg == "--rows" || arg == "--batch" || arg == "--devices" || arg == "--streams")) {
            const auto value = static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10));
            (arg == "--rows"      ? s.rows
             : arg == "--batch"   ? s.batch
             : arg == "--devices" ? s.devices
                                  : s.streams) = value;
        } else if (arg.rfind("-", 0) == 0) {
            dbs.clear();  // an option it does not know (--help, say) is not a file to make
            break;
        } else {
            dbs.push_back(arg);
        }
    }
    if (dbs.empty() || s.rows == 0 || s.batch == 0 || s.devices == 0 || s.streams == 0) {
        std::fprintf(
            stderr,
            "usage: quorvel-store-bench [--rows N] [--batch N] [--devices N] [--streams N] "
            "DB...\n");
        return 2;
    }
    try {
        for (const std::string& db : dbs) {
            if (db == "own-postgresql") {
#ifdef QUORVEL_HAVE_POSTGRESQL
                quorvel::server::testing::PgServer pg({/*durable=*/true});
                Measure(pg.NewDatabase(), "postgresql", s);
#else
                std::fprintf(stderr, "built without PostgreSQL\n");
                return 1;
#endif
            } else {
                Measure(db, qs::IsPostgresUri(db) ? "postgresql" : "sqlite", s);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvel-store-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
