// Rows per second and bytes per row of each storage backend: batches of rows from many devices,
// interleaved as a busy server receives them, each batch one Insert (one transaction, or one
// COPY). Not a test: it prints figures.
//
//   quorvel-store-bench [--rows N] [--batch N] [--devices N] [--streams N] DB...
// --streams N writes from N threads at once, each with a connection of its own (as N server
// instances writing one database would), the batches dealt out in turn.
// Each DB is an SQLite path (a fresh file) or a PostgreSQL URI (an empty database);
// "own-postgresql" starts a PostgreSQL server of its own (fsync on) for the run.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/MessageStore.h"
#include "store/OpenStore.h"
#ifdef QUORVEL_HAVE_POSTGRESQL
#include <libpq-fe.h>

#include "PgServer.h"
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

void Measure(const std::string& db, const std::string& name, const Settings& s) {
    std::vector<std::vector<qs::MessageRow>> batches;
    for (std::size_t at = 0; at < s.rows; at += s.batch) {
        std::vector<qs::MessageRow> batch;
        for (std::size_t n = at; n < std::min(s.rows, at + s.batch); ++n) {
            batch.push_back(RowAt(n, s.devices));
        }
        batches.push_back(std::move(batch));
    }
    // Every stream's connection is made (and the table created) before the clock starts.
    std::vector<std::unique_ptr<qs::MessageStore>> stores;
    for (std::size_t i = 0; i < s.streams; ++i) stores.push_back(qs::OpenStore(db));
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
    std::printf(
        "%-12s rows %zu  batch %zu  devices %zu  streams %zu  %9.0f rows/s  batch median "
        "%6.1f ms  p99 %6.1f ms  %6.1f bytes/row\n",
        name.c_str(), s.rows, s.batch, s.devices, s.streams, static_cast<double>(s.rows) / seconds,
        millis[millis.size() / 2], millis[millis.size() * 99 / 100],
        bytes / static_cast<double>(s.rows));
}

}  // namespace

int main(int argc, char** argv) {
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
