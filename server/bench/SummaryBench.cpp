// How long `summary` and a filtered export take on a large database: fills one with the rows of
// a few Pis (readings about ten a second, a time every 5 s, counts now and then, a few invalid
// messages) and prints the times. Usage: quorvel-server-summary-bench [ROWS] [DIR]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/TimeBound.h"
#include "output/Export.h"
#include "output/Summary.h"
#include "store/SqliteStore.h"

namespace qs = quorvel::server;

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Fill(qs::MessageStore& store, long rows) {
    const char* devices[] = {"192.168.1.20", "192.168.1.21", "192.168.1.22", "192.168.1.23"};
    std::int64_t micros = *qs::ParseUtcMicros("2026-01-01T00:00:00Z");
    std::vector<qs::MessageRow> batch;
    for (long i = 0; i < rows; ++i) {
        qs::MessageRow row;
        row.device = devices[i % 4];
        row.peer = row.device + ":40000";
        micros += 25000;  // four Pis, ten messages a second each
        row.receivedAt = qs::FormatUtcMicros(micros);
        row.valid = true;
        const long n = i / 4;
        if (n % 50 == 0) {
            row.channel = 1;
            row.kind = "time";
            row.value = micros / 1000000;
            row.raw = "Tue, 05 Mar 2024 14:07:09 +0100";
        } else if (n % 97 == 0) {
            row.channel = 0;
            row.kind = "count";
            row.value = n % 13;
            row.raw = std::to_string(n % 13);
        } else if (n % 1000 == 1) {
            row.channel = 2;
            row.kind = "reading";
            row.raw = "Thermo";
            row.valid = false;
            row.fault = "reading: unknown label";
        } else {
            row.channel = 2;
            row.kind = "reading";
            row.label = n % 2 ? "Potentiometer" : "Thermometer";
            row.value = n % 65536;
            row.raw = *row.label + std::to_string(*row.value);
        }
        batch.push_back(std::move(row));
        if (batch.size() == 2000) {
            store.Insert(batch);
            batch.clear();
        }
    }
    store.Insert(batch);
}

}  // namespace

int main(int argc, char** argv) {
    const long rows = argc > 1 ? std::stol(argv[1]) : 1000000;
    const std::filesystem::path dir =
        argc > 2 ? argv[2] : std::filesystem::temp_directory_path() / "quorvel-summary-bench";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "bench.db").string();
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    auto start = std::chrono::steady_clock::now();
    {
        qs::SqliteStore store(path);
        Fill(store, rows);
    }
    std::printf("filled %ld rows in %.2f s (%.0f MB)\n", rows, SecondsSince(start),
                static_cast<double>(std::filesystem::file_size(path)) / 1e6);

    qs::SqliteStore store(path, qs::MessageStore::Mode::kRead);
    for (int run = 0; run < 3; ++run) {
        start = std::chrono::steady_clock::now();
        const auto devices = qs::Summarize(store);
        std::printf("summary of %zu devices: %.3f s\n", devices.size(), SecondsSince(start));
    }
    struct Case {
        const char* name;
        qs::RowFilter filter;
    };
    qs::RowFilter lastHour;
    lastHour.since = qs::ParseTimeBound("2026-01-01T06:00:00Z", 0).utc;
    qs::RowFilter oneDevice;
    oneDevice.device = "192.168.1.21";
    oneDevice.kind = "time";
    for (const auto& [name, filter] :
         {Case{"export csv, all rows", {}}, Case{"export csv, the last hour", lastHour},
          Case{"export csv, one device's times", oneDevice}}) {
        std::ostringstream out;
        start = std::chrono::steady_clock::now();
        const std::size_t count = qs::ExportMessages(store, filter, qs::ExportFormat::kCsv, out);
        std::printf("%s: %zu rows, %.0f MB in %.3f s\n", name, count,
                    static_cast<double>(out.str().size()) / 1e6, SecondsSince(start));
    }
    return 0;
}
