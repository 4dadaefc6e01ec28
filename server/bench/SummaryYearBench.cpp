// What a year of summaries costs once --keep has deleted the detail: makes simulated Pis'
// chunk summaries of a year (PiModel.h: a chunk a minute for each reading and the time
// messages, one for each burst of button presses) as --keep leaves them, without their payload,
// folds them into their days as the server's prune does, and prints the bytes of the
// summary_days table on SQLite (the file compacted, less an empty one's) and on PostgreSQL
// (pg_total_relation_size after VACUUM FULL), before folding and after.
//
// Usage: quorvel-server-summary-year-bench [--days N] [--devices N] [--dir DIR] [--no-postgresql]
// (default: 365 days of one Pi; PostgreSQL is a server of its own, started for the run). It
// also prints the longest folding transaction, which the writer's batches wait behind.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "PiModel.h"
#include "common/Calibration.h"
#include "store/Chunk.h"
#include "store/OpenStore.h"
#include "store/SqliteStore.h"
#ifdef QUORVEL_HAVE_POSTGRESQL
#include "PgServer.h"
#endif

namespace qs = quorvel::server;
namespace bench = quorvel::server::bench;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kStart = 1798761600000000;  // 2027-01-01T00:00:00Z

// A chunk as --keep leaves it: its key and summary.
struct SummaryRow {
    qs::ChunkKey key;
    qs::ChunkSummary summary;
};

// Calls take for every chunk of one Pi over `days`, the oldest first within each kind.
void MakeChunks(const std::string& device, int days, std::int64_t& id,
                const std::function<void(const SummaryRow&)>& take) {
    std::mt19937_64 random(std::hash<std::string>()(device));
    std::normal_distribution<double> periodJitter(0, 45);
    std::uniform_real_distribution<double> unit(0, 1);
    const std::int64_t end = kStart + days * 86'400'000'000LL;
    const std::int64_t started = kStart - 30'000'000;
    const auto chunk = [&](const char* kind, int channel, const char* label,
                           const std::vector<qs::Sample>& samples) {
        SummaryRow row;
        row.key.device = device;
        row.key.peer = device + ":" + std::to_string(40000 + channel);
        row.key.channel = channel;
        row.key.kind = kind;
        if (label) row.key.label = label;
        if (label && std::string(label) == "Thermometer") {
            row.key.unit = "°C";
            row.key.scale = 0.322581;
            row.key.offset = -50;
        }
        row.summary = qs::SummarizeChunk(row.key, samples);
        take(row);
    };
    // Readings: the two labels of each sensor cycle, a chunk a minute.
    std::vector<qs::Sample> pot, therm;
    std::int64_t cycle = kStart + 77'000;
    for (std::int64_t minute = kStart; minute < end; minute += qs::kMicrosPerMinute) {
        pot.clear();
        therm.clear();
        for (; cycle < minute + qs::kMicrosPerMinute;
             cycle += bench::kCycle + std::lround(periodJitter(random))) {
            pot.push_back({id++, cycle, bench::Potentiometer(cycle - started), 0});
            therm.push_back({id++, cycle + 140, bench::Thermometer(cycle + 100 - started), 0});
        }
        chunk("reading", 2, "Potentiometer", pot);
        chunk("reading", 2, "Thermometer", therm);
    }
    // Time messages every 5 s.
    std::vector<qs::Sample> times;
    std::int64_t at = kStart + 1'234'567;
    for (std::int64_t minute = kStart; minute < end; minute += qs::kMicrosPerMinute) {
        times.clear();
        for (; at < minute + qs::kMicrosPerMinute;
             at += 5'000'000 + std::lround(periodJitter(random))) {
            times.push_back({id++, at, at / 1'000'000, 60});
        }
        chunk("time", 1, nullptr, times);
    }
    // Three presses every five to fifteen minutes.
    int count = 0;
    for (std::int64_t press = kStart + 200'000'000; press < end;
         press += static_cast<std::int64_t>(300e6 + unit(random) * 600e6)) {
        std::vector<qs::Sample> presses;
        for (int i = 0; i < 3; ++i) {
            count += unit(random) < 0.6 ? 1 : -1;
            presses.push_back({id++, press + i * 500'000, count, 0});
        }
        chunk("count", 0, nullptr, presses);
    }
}

long long FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// The file's bytes once compacted.
long long Compacted(sqlite3* db, const std::string& path) {
    const std::string compact = path + ".compact";
    std::filesystem::remove(compact);
    sqlite3_exec(db, ("VACUUM INTO '" + compact + "'").c_str(), nullptr, nullptr, nullptr);
    const long long bytes = FileSize(compact);
    std::filesystem::remove(compact);
    return bytes;
}

std::string Real(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string Text(const std::optional<std::string>& text) {
    return text ? "'" + *text + "'" : "NULL";
}

// An INSERT of a chunk without its payload, for either backend.
std::string Values(std::int64_t id, const SummaryRow& row) {
    const qs::ChunkSummary& s = row.summary;
    const bool scaled = s.minScaled.has_value();
    return "(" + std::to_string(id) + ", '" + row.key.device + "', '" + row.key.peer + "', " +
           std::to_string(row.key.channel) + ", '" + row.key.kind + "', " + Text(row.key.label) +
           ", " + Text(row.key.unit) + ", " + (row.key.unit ? Real(row.key.scale) : "NULL") + ", " +
           (row.key.unit ? Real(row.key.offset) : "NULL") + ", " + std::to_string(s.count) + ", " +
           std::to_string(s.lastId) + ", " + std::to_string(s.firstMicros) + ", " +
           std::to_string(s.lastMicros) + ", " + std::to_string(s.minValue) + ", " +
           std::to_string(s.maxValue) + ", " + std::to_string(s.sumValue) + ", " +
           (scaled ? Real(*s.minScaled) : "NULL") + ", " + (scaled ? Real(*s.maxScaled) : "NULL") +
           ", " + (scaled ? Real(*s.sumScaled) : "NULL") + ")";
}

int devices = 1;

// Feeds every chunk of every Pi to run as INSERTs of a thousand rows; returns how many.
long long InsertChunks(int days, const char* idColumn,
                       const std::function<void(const std::string&)>& run) {
    const std::string head = std::string("INSERT INTO chunks (") + idColumn +
                             ", device, peer, channel, kind, label, unit, cal_scale, cal_offset, "
                             "count, last_id, first_us, last_us, min_value, max_value, sum_value, "
                             "min_scaled, max_scaled, sum_scaled) VALUES ";
    std::string sql;
    long long chunks = 0;
    std::int64_t id = 1;
    for (int d = 0; d < devices; ++d) {
        const std::string device =
            "192.168." + std::to_string(1 + d / 250) + "." + std::to_string(10 + d % 250);
        MakeChunks(device, days, id, [&](const SummaryRow& row) {
            sql += (sql.empty() ? head : ", ") + Values(row.summary.firstId, row);
            if (++chunks % 1000 == 0) {
                run(sql);
                sql.clear();
            }
        });
    }
    if (!sql.empty()) run(sql);
    return chunks;
}

struct Folding {
    double seconds = 0;
    double longestMs = 0;  // of one transaction
};

Folding Fold(qs::MessageStore& store) {
    Folding out;
    const auto start = Clock::now();
    for (;;) {
        const auto step = Clock::now();
        const std::size_t folded = store.FoldSummaries(2000);
        out.longestMs = std::max(
            out.longestMs, std::chrono::duration<double, std::milli>(Clock::now() - step).count());
        if (folded < 2000) break;
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
}

void Print(const char* backend, int days, long long chunks, long long before, long long after,
           long long summaries, const Folding& folding) {
    std::printf("%s, %d days of %d Pi(s): %lld chunk summaries\n", backend, days, devices, chunks);
    std::printf("  as chunks without detail: %lld bytes, %.1f a summary\n", before,
                static_cast<double>(before) / static_cast<double>(chunks));
    std::printf(
        "  folded into days (%.1f s, the longest transaction of 2000 chunks %.1f ms): %lld "
        "bytes, %.2f a summary (%lld minutes); a year: %.2f MB a Pi\n",
        folding.seconds, folding.longestMs, after,
        static_cast<double>(after) / static_cast<double>(summaries), summaries,
        static_cast<double>(after) * 365.25 / days / devices / 1e6);
}

void SqliteFigures(const std::string& path, int days) {
    for (const char* suffix : {"", "-wal", "-shm", ".empty"})
        std::filesystem::remove(path + suffix);
    long long empty = 0;
    {
        // What the schema's tables and indexes take with nothing in them.
        const auto store = qs::OpenStore(path + ".empty");
        empty = Compacted(static_cast<qs::SqliteStore&>(*store).Handle(), path + ".empty");
    }
    std::filesystem::remove(path + ".empty");
    const auto store = qs::OpenStore(path);
    sqlite3* db = static_cast<qs::SqliteStore&>(*store).Handle();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    const long long chunks = InsertChunks(days, "id", [db](const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::fprintf(stderr, "%s\n", error);
            std::exit(1);
        }
    });
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const long long before = Compacted(db, path) - empty;
    const Folding folding = Fold(*store);
    const long long after = Compacted(db, path) - empty;
    Print("SQLite", days, chunks, before, after, store->Counts().summaries, folding);
}

#ifdef QUORVEL_HAVE_POSTGRESQL
void PostgresFigures(int days) {
    qs::testing::PgServer pg({/*durable=*/false});
    const std::string uri = pg.NewDatabase();
    const auto store = qs::OpenStore(uri);
    const long long chunks =
        InsertChunks(days, "first_id", [&](const std::string& sql) { pg.Exec(uri, sql); });
    const auto size = [&](const char* table) {
        pg.Exec(uri, std::string("VACUUM FULL ") + table);
        return std::atoll(
            pg.Query(uri, std::string("SELECT pg_total_relation_size('") + table + "')").c_str());
    };
    const long long before = size("chunks");
    const Folding folding = Fold(*store);
    const long long after = size("summary_days");
    Print("PostgreSQL", days, chunks, before, after, store->Counts().summaries, folding);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    int days = 365;
    std::string dir = std::filesystem::temp_directory_path().string();
    bool postgresql = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--days" && i + 1 < argc) {
            days = std::atoi(argv[++i]);
        } else if (arg == "--devices" && i + 1 < argc) {
            devices = std::atoi(argv[++i]);
        } else if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (arg == "--no-postgresql") {
            postgresql = false;
        } else {
            std::fprintf(stderr,
                         "usage: quorvel-server-summary-year-bench [--days N] [--devices N] "
                         "[--dir DIR] [--no-postgresql]\n");
            return 2;
        }
    }
    if (days < 1 || devices < 1) return 2;
    SqliteFigures(dir + "/summary-year-bench.db", days);
#ifdef QUORVEL_HAVE_POSTGRESQL
    if (postgresql) PostgresFigures(days);
#else
    if (postgresql) std::printf("PostgreSQL: not built in\n");
#endif
    return 0;
}
