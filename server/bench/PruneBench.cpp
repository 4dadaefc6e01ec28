// How long one transaction of --keep's pruning takes on a large database, against one batch of
// new rows, and what deleting does to the file: fills a database with a Pi's rows (readings
// about ten a second), deletes the oldest in transactions of several sizes, then stores as many
// new rows again. Usage: quorvel-server-prune-bench [ROWS] [DIR]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/TimeBound.h"
#include "store/SqliteStore.h"

namespace qs = quorvel::server;

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::int64_t micros = 0;  // receive time of the next row

std::vector<qs::MessageRow> Rows(long count) {
    std::vector<qs::MessageRow> rows;
    for (long i = 0; i < count; ++i) {
        qs::MessageRow row;
        row.device = "192.168.1.20";
        row.peer = "192.168.1.20:40000";
        micros += 100000;
        row.receivedAt = qs::FormatUtcMicros(micros);
        row.channel = 2;
        row.kind = "reading";
        row.label = i % 2 ? "Potentiometer" : "Thermometer";
        row.value = 200 + i % 800;
        row.raw = *row.label + std::to_string(*row.value);
        row.valid = true;
        row.scaled = static_cast<double>(*row.value) * 0.322581 - 50;
        row.unit = "°C";
        rows.push_back(std::move(row));
    }
    return rows;
}

void Fill(qs::MessageStore& store, long rows) {
    for (long done = 0; done < rows; done += 2000) store.Insert(Rows(std::min(2000L, rows - done)));
}

long long Pragma(qs::SqliteStore& store, const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(store.Handle(), sql, -1, &s, nullptr);
    const long long value = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return value;
}

void PrintFile(qs::SqliteStore& store, const std::string& path, const char* when) {
    sqlite3_wal_checkpoint_v2(store.Handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                              nullptr);
    std::printf("%s: file %.1f MB, %lld pages free\n", when,
                static_cast<double>(std::filesystem::file_size(path)) / 1e6,
                Pragma(store, "PRAGMA freelist_count"));
}

}  // namespace

int main(int argc, char** argv) {
    const long rows = argc > 1 ? std::stol(argv[1]) : 1000000;
    const std::filesystem::path dir =
        argc > 2 ? argv[2] : std::filesystem::temp_directory_path() / "quorvel-prune-bench";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "bench.db").string();
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path + end);
    micros = *qs::ParseUtcMicros("2026-01-01T00:00:00Z");
    const std::int64_t first = micros;
    qs::SqliteStore store(path);
    Fill(store, rows);
    PrintFile(store, path, ("filled " + std::to_string(rows) + " rows").c_str());

    // New rows as the server stores them: batches of 2000.
    std::vector<double> inserts;
    for (int i = 0; i < 20; ++i) {
        auto batch = Rows(2000);
        const auto start = Clock::now();
        store.Insert(batch);
        inserts.push_back(Millis(Clock::now() - start));
    }
    std::sort(inserts.begin(), inserts.end());
    std::printf("a batch of 2000 new rows: median %.1f ms, longest %.1f ms\n", inserts[10],
                inserts.back());

    // Each size deletes its share of the oldest rows, 1000 transactions or until none is left.
    const std::string before = qs::FormatUtcMicros(first + rows / 2 * 100000LL);
    for (const std::size_t limit : {100u, 1000u, 5000u, 20000u}) {
        std::vector<double> times;
        std::size_t deleted = 0;
        for (int i = 0; i < 50; ++i) {
            const auto start = Clock::now();
            const std::size_t n = store.DeleteBefore(before, limit);
            times.push_back(Millis(Clock::now() - start));
            deleted += n;
            if (n < limit) break;
        }
        std::sort(times.begin(), times.end());
        std::printf(
            "prune transactions of %5zu rows: %zu rows in %zu, median %.1f ms, longest "
            "%.1f ms (%.2f us a row)\n",
            limit, deleted, times.size(), times[times.size() / 2], times.back(),
            times[times.size() / 2] * 1000 / static_cast<double>(limit));
    }
    const long left = store.DeleteBefore(before, 100000000);
    std::printf("the rest of the older half in one transaction: %ld rows\n", left);
    PrintFile(store, path, "after deleting the older half");
    Fill(store, rows / 2);
    PrintFile(store, path, "after storing as many new rows");
    return 0;
}
