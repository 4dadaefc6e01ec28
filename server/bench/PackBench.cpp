// What packed history costs on disk: stores the messages of simulated Pis as the server does
// (batches in time order, packing what is older than --pack-after's 5 minutes between them),
// then prints the bytes per packed message of SQLite (file and WAL after a checkpoint) and of
// PostgreSQL (pg_total_relation_size), and what the chunks' summaries cost once --keep has
// deleted their detail, for a year.
//
// Usage: quorvel-server-pack-bench [--devices N] [--hours H] [--dir DIR] [--no-postgresql]
//                                  [--no-sqlite] [--step ROWS] [--rows-only]
// (--rows-only: nothing is packed, and SQLite's bytes per row are printed, the time index
// among them.)
// (default: one Pi for 24 hours; PostgreSQL is a server of its own, started for the run).
//
// A Pi is the simulated board's (board/src/sim/SensorModel.cpp) as the simulated client sends
// it, measured on loopback: two readings every 200.32 ms (the sensor loop's 200 ms pause and its
// work; the period varies with a deviation of 45 µs, the arrival by 15 µs more), the
// potentiometer sweeping from end to end and back every 20 s, the thermometer (calibrated to
// °C) drifting by 3 counts over a minute; a time message every 5 s; and three presses of a
// button every ten minutes or so.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "PiModel.h"
#include "common/Calibration.h"
#include "common/TimeBound.h"
#include "store/Chunk.h"
#include "store/MessageStore.h"
#include "store/OpenStore.h"
#include "store/SqliteStore.h"
#ifdef QUORVEL_HAVE_POSTGRESQL
#include <libpq-fe.h>

#include "PgServer.h"
#endif

namespace qs = quorvel::server;
using quorvel::server::bench::kCycle;
using quorvel::server::bench::Potentiometer;
using quorvel::server::bench::Thermometer;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kStart = 1798761600000000;  // 2027-01-01T00:00:00Z
constexpr std::int64_t kPackAfter = 5 * 60'000'000LL;

struct Pi {
    std::string address;
    std::int64_t nextCycle = 0;
    std::int64_t nextTime = 0;
    std::int64_t nextPress = 0;
    std::int64_t started = 0;  // the sensor model's start
    int count = 0;
    int presses = 0;  // left in this burst
};

struct Figures {
    std::int64_t messages = 0;
    std::int64_t readings = 0;
    double seconds = 0;
    std::int64_t packSteps = 0;  // packing transactions
    std::size_t packRows = 0;    // rows each looked at, at most
    double longestPack = 0;      // ms of the longest of them
};

// Feeds the Pis' messages of `hours` to store in time order, in batches of about 50 ms, and
// packs what is older than kPackAfter every simulated minute, as the server's writer does.
// Rows a packing transaction looks at; 0: the store's, as the server's writer.
std::size_t packStepOption = 0;
bool packing = true;  // --rows-only: false

Figures Run(qs::MessageStore& store, int devices, double hours) {
    const std::size_t packStep =
        packStepOption > 0 ? packStepOption : store.PackRowsPerTransaction();
    std::mt19937_64 random(42);
    std::normal_distribution<double> periodJitter(0, 45);
    std::normal_distribution<double> arrivalJitter(0, 15);
    const auto jitter = [&random](std::normal_distribution<double>& d) {
        return static_cast<std::int64_t>(std::lround(d(random)));
    };
    std::uniform_real_distribution<double> unit(0, 1);
    qs::Calibrations calibrations;
    calibrations.Add("Thermometer=°C:0.322581:-50");
    std::vector<Pi> pis(static_cast<std::size_t>(devices));
    for (int d = 0; d < devices; ++d) {
        Pi& pi = pis[static_cast<std::size_t>(d)];
        pi.address = "192.168." + std::to_string(1 + d / 250) + "." + std::to_string(10 + d % 250);
        pi.nextCycle = kStart + static_cast<std::int64_t>(unit(random) * kCycle);
        pi.nextTime = kStart + static_cast<std::int64_t>(unit(random) * 5e6);
        pi.nextPress = kStart + static_cast<std::int64_t>(unit(random) * 600e6);
        pi.started = kStart - static_cast<std::int64_t>(unit(random) * 60e6);
    }
    const auto row = [](const Pi& pi, int channel, const char* kind) {
        qs::MessageRow r;
        r.device = pi.address;
        r.peer = pi.address + ":" + std::to_string(40000 + channel);
        r.channel = channel;
        r.kind = kind;
        r.valid = true;
        return r;
    };
    const std::int64_t end = kStart + static_cast<std::int64_t>(hours * 3600e6);
    Figures figures;
    figures.packRows = packStep;
    const auto start = Clock::now();
    std::vector<qs::MessageRow> batch;
    std::int64_t nextPack = kStart + 60'000'000;
    for (std::int64_t now = kStart; now < end; now += 50'000) {
        batch.clear();
        for (Pi& pi : pis) {
            while (pi.nextCycle < now) {
                const std::int64_t at = pi.nextCycle + jitter(arrivalJitter);
                const std::int64_t elapsed = pi.nextCycle - pi.started;
                pi.nextCycle += kCycle + jitter(periodJitter);
                for (const auto& [label, value, offset] :
                     {std::tuple<const char*, int, int>{"Potentiometer", Potentiometer(elapsed), 0},
                      {"Thermometer", Thermometer(elapsed + 100), 140}}) {
                    qs::MessageRow r = row(pi, 2, "reading");
                    r.receivedAt = qs::FormatUtcMicros(at + offset);
                    r.label = label;
                    r.value = value;
                    r.raw = label + std::to_string(value);
                    calibrations.Apply(r);
                    batch.push_back(std::move(r));
                    ++figures.readings;
                }
            }
            while (pi.nextTime < now) {
                const std::int64_t seconds = pi.nextTime / 1000000;
                qs::ChunkKey key;
                key.kind = "time";
                qs::MessageRow r = qs::Rebuild(key, qs::Sample{0, 0, seconds, 60});
                const qs::MessageRow base = row(pi, 1, "time");
                r.device = base.device;
                r.peer = base.peer;
                r.channel = 1;
                r.receivedAt = qs::FormatUtcMicros(pi.nextTime + 400 + jitter(arrivalJitter));
                batch.push_back(std::move(r));
                pi.nextTime += 5'000'000 + jitter(periodJitter);
            }
            while (pi.nextPress < now) {
                pi.count += unit(random) < 0.6 ? 1 : -1;
                qs::MessageRow r = row(pi, 0, "count");
                r.receivedAt = qs::FormatUtcMicros(pi.nextPress);
                r.value = pi.count;
                r.raw = std::to_string(pi.count);
                batch.push_back(std::move(r));
                if (pi.presses == 0) pi.presses = 3;
                pi.nextPress += --pi.presses > 0
                                    ? 500'000
                                    : static_cast<std::int64_t>(300e6 + unit(random) * 600e6);
            }
        }
        std::sort(batch.begin(), batch.end(),
                  [](const auto& a, const auto& b) { return a.receivedAt < b.receivedAt; });
        figures.messages += static_cast<std::int64_t>(batch.size());
        if (!batch.empty()) store.Insert(batch);
        if (packing && now >= nextPack) {
            const std::string before = qs::FormatUtcMicros(now - kPackAfter);
            for (;;) {
                const auto started = Clock::now();
                const auto step = store.Pack(before, packStep);
                figures.longestPack = std::max(
                    figures.longestPack,
                    std::chrono::duration<double, std::milli>(Clock::now() - started).count());
                ++figures.packSteps;
                if (step.examined < packStep) break;
            }
            nextPack += 60'000'000;
        }
    }
    // The end of the run is kPackAfter later: everything is packed.
    while (packing) {
        const auto started = Clock::now();
        const auto step = store.Pack(qs::FormatUtcMicros(end + 1), packStep);
        figures.longestPack =
            std::max(figures.longestPack,
                     std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        ++figures.packSteps;
        if (step.examined < packStep) break;
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return figures;
}

long long FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

long long Query(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    const long long value = s && sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return value;
}

// What the summaries cost once --keep deleted the detail and they were folded into their days:
// bytes in all (the database compacted as `how` says), per summary and for a year of this many
// hours.
void PrintSummaries(const char* how, long long bytes, const qs::MessageStore::StoredCounts& chunks,
                    const qs::MessageStore::StoredCounts& folded, double hours, int devices) {
    std::printf(
        "  summaries only (--keep deleted the detail), %s: %lld bytes for %lld summaries "
        "(%lld chunks' folded into their days), %.2f bytes each; a year: %.2f MB per device\n",
        how, bytes, static_cast<long long>(folded.summaries),
        static_cast<long long>(chunks.summaries),
        static_cast<double>(bytes) / static_cast<double>(folded.summaries),
        static_cast<double>(bytes) * (8766.0 / hours) / devices / 1e6);
}

void PrintCounts(const qs::MessageStore::StoredCounts& c, const Figures& f) {
    std::printf(
        "  %lld messages (%lld readings) in %.1f s; %lld packed in %lld chunks "
        "(%.0f a chunk), %lld rows\n",
        static_cast<long long>(f.messages), static_cast<long long>(f.readings), f.seconds,
        static_cast<long long>(c.packed), static_cast<long long>(c.chunks),
        c.chunks ? static_cast<double>(c.packed) / static_cast<double>(c.chunks) : 0.0,
        static_cast<long long>(c.rows));
    std::printf(
        "  packing: %lld transactions of at most %zu rows, the longest "
        "%.1f ms\n",
        static_cast<long long>(f.packSteps), f.packRows, f.longestPack);
}

void SqliteFigures(const std::string& path, int devices, double hours) {
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    qs::SqliteStore store(path);
    const Figures f = Run(store, devices, hours);
    const auto counts = store.Counts();
    sqlite3* db = store.Handle();
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    const long long file = FileSize(path) + FileSize(path + "-wal");
    const long long page = Query(db, "PRAGMA page_size");
    const long long free = Query(db, "PRAGMA freelist_count") * page;
    const long long chunks =
        Query(db, "SELECT SUM(pgsize) FROM dbstat WHERE name IN ('chunks', 'chunks_by_time')");
    std::printf("SQLite, %d device(s), %.1f h:\n", devices, hours);
    if (!packing) {
        const double rows = static_cast<double>(counts.rows);
        const long long table = Query(
            db, "SELECT SUM(pgsize) FROM dbstat WHERE name IN ('message_rows', "
                "'message_rows_by_time')");
        const long long index =
            Query(db, "SELECT SUM(pgsize) FROM dbstat WHERE name = 'message_rows_by_time'");
        std::printf(
            "  %.0f rows, not packed: file + WAL after a checkpoint %lld bytes, %.2f per row; "
            "the rows' table and time index %.2f per row, of it the index %.2f\n",
            rows, file, static_cast<double>(file) / rows, static_cast<double>(table) / rows,
            static_cast<double>(index) / rows);
        return;
    }
    PrintCounts(counts, f);
    const double packed = static_cast<double>(counts.packed);
    std::printf(
        "  file + WAL after a checkpoint: %lld bytes, %.2f per packed message "
        "(%lld of them free pages, reused by the next rows)\n",
        file, static_cast<double>(file) / packed, free);
    if (chunks > 0) {
        std::printf("  the chunks table and its index: %lld bytes, %.2f per packed message\n",
                    chunks, static_cast<double>(chunks) / packed);
    }
    sqlite3_stmt* kinds = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT kind || IFNULL(' ' || label, ''), COUNT(*), SUM(count), "
                       "SUM(length(payload)) FROM chunks GROUP BY 1",
                       -1, &kinds, nullptr);
    while (kinds && sqlite3_step(kinds) == SQLITE_ROW) {
        const double n = static_cast<double>(sqlite3_column_int64(kinds, 2));
        std::printf("    %-20s %8lld chunks, %9.0f messages, payload %.2f bytes a message\n",
                    reinterpret_cast<const char*>(sqlite3_column_text(kinds, 0)),
                    static_cast<long long>(sqlite3_column_int64(kinds, 1)), n,
                    static_cast<double>(sqlite3_column_int64(kinds, 3)) / n);
    }
    sqlite3_finalize(kinds);

    // --keep: the detail goes, the summaries stay. Their bytes, once the file is compacted,
    // per chunk and for a year of this many hours.
    while (store.DeleteBefore(
               qs::FormatUtcMicros(kStart + static_cast<std::int64_t>(hours * 3600e6) + 1),
               100000) > 0) {
    }
    const auto unfolded = store.Counts();
    while (store.FoldSummaries(2000) == 2000) {
    }
    const std::string compact = path + ".summaries";
    std::filesystem::remove(compact);
    sqlite3_exec(db, ("VACUUM INTO '" + compact + "'").c_str(), nullptr, nullptr, nullptr);
    const long long summaries = FileSize(compact);
    PrintSummaries("compacted", summaries, unfolded, store.Counts(), hours, devices);
    std::filesystem::remove(compact);
}

#ifdef QUORVEL_HAVE_POSTGRESQL
void PostgresFigures(int devices, double hours) {
    quorvel::server::testing::PgServer pg({/*durable=*/false});
    const std::string uri = pg.NewDatabase();
    const auto store = qs::OpenStore(uri);
    const Figures f = Run(*store, devices, hours);
    const auto counts = store->Counts();
    pg.Exec(uri, "VACUUM ANALYZE");
    const auto size = [&](const char* table) {
        return std::atoll(
            pg.Query(uri, std::string("SELECT pg_total_relation_size('") + table + "')").c_str());
    };
    const long long chunks = size("chunks");
    const long long rows = size("messages");
    std::printf("PostgreSQL, %d device(s), %.1f h:\n", devices, hours);
    PrintCounts(counts, f);
    const double packed = static_cast<double>(counts.packed);
    std::printf(
        "  chunks (pg_total_relation_size: table, TOAST, indexes): %lld bytes, %.2f per "
        "packed message; messages table: %lld bytes\n",
        chunks, static_cast<double>(chunks) / packed, rows);
    while (store->DeleteBefore(
               qs::FormatUtcMicros(kStart + static_cast<std::int64_t>(hours * 3600e6) + 1),
               100000) > 0) {
    }
    const auto unfolded = store->Counts();
    while (store->FoldSummaries(2000) == 2000) {
    }
    pg.Exec(uri, "VACUUM FULL chunks");
    pg.Exec(uri, "VACUUM FULL summary_days");
    const long long summaries = size("chunks") + size("summary_days");
    PrintSummaries("after VACUUM FULL", summaries, unfolded, store->Counts(), hours, devices);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    int devices = 1;
    double hours = 24;
    std::string dir = std::filesystem::temp_directory_path().string();
    bool postgresql = true;
    bool sqlite = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--devices" && i + 1 < argc) {
            devices = std::atoi(argv[++i]);
        } else if (arg == "--hours" && i + 1 < argc) {
            hours = std::atof(argv[++i]);
        } else if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (arg == "--no-postgresql") {
            postgresql = false;
        } else if (arg == "--step" && i + 1 < argc) {
            packStepOption = static_cast<std::size_t>(std::atol(argv[++i]));
        } else if (arg == "--no-sqlite") {
            sqlite = false;
        } else if (arg == "--rows-only") {
            packing = false;
        } else {
            std::fprintf(stderr,
                         "usage: quorvel-server-pack-bench [--devices N] [--hours H] [--dir DIR] "
                         "[--no-postgresql] [--no-sqlite] [--step ROWS] [--rows-only]\n");
            return 2;
        }
    }
    if (devices < 1 || hours <= 0) return 2;
    if (sqlite) SqliteFigures(dir + "/pack-bench.db", devices, hours);
#ifdef QUORVEL_HAVE_POSTGRESQL
    if (postgresql) PostgresFigures(devices, hours);
#else
    if (postgresql) std::printf("PostgreSQL: not built in\n");
#endif
    return 0;
}
