// Throughput of the server's hot paths: framing and checking a client stream,
// and storing rows in batched transactions.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>

#include "store/SqliteStore.h"
#include "wire/Checks.h"
#include "wire/Framer.h"

namespace qs = quorvel::server;

namespace {

// One second of a busy client in a single buffer: mostly readings, some counts and times.
std::string MixedStream(int cycles) {
    std::string stream;
    for (int i = 0; i < cycles; ++i) {
        stream += "Potentiometer" + std::to_string(i % 65536) + '\0';
        stream += "Thermometer" + std::to_string((i * 7) % 65536) + '\0';
        stream += std::to_string(i - cycles / 2) + '\0';
        if (i % 10 == 0) stream += std::string("Tue, 05 Mar 2024 14:07:09 +0100") + '\0';
    }
    return stream;
}

void BM_FrameAndCheck(benchmark::State& state) {
    const std::string stream = MixedStream(10000);
    const auto chunk = static_cast<std::size_t>(state.range(0));
    std::size_t messages = 0;
    bool invalid = false;
    for (auto _ : state) {
        qs::StreamFramer framer;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            framer.Feed(std::string_view(stream).substr(at, chunk), [&](const qs::Frame& frame) {
                // The channel that each message of the mixed stream belongs to.
                const char first = frame.bytes.empty() ? '\0' : frame.bytes[0];
                const int channel = frame.bytes.size() == 31         ? 1
                                    : (first == 'P' || first == 'T') ? 2
                                                                     : 0;
                const auto checked = qs::CheckMessage(channel, frame.bytes);
                if (!checked.valid) invalid = true;
                benchmark::DoNotOptimize(checked);
                ++messages;
                return true;
            });
        }
    }
    if (invalid) state.SkipWithError("a message of the stream failed its check");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(messages));
}
BENCHMARK(BM_FrameAndCheck)->Arg(64)->Arg(4096);

// Batches of rows as the server writes them: received_at rising, the devices taking turns.
// Arguments: rows per batch, devices, and 1 to add an index on (device, received_at) first, to
// see what such an index costs when many devices interleave.
void BM_BatchedInsert(benchmark::State& state) {
    std::string dir = (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::size_t batch = static_cast<std::size_t>(state.range(0));
    const std::size_t devices = static_cast<std::size_t>(state.range(1));
    const bool deviceIndex = state.range(2) != 0;
    std::vector<qs::MessageRow> rows(batch);
    std::size_t next = 0;
    auto fill = [&] {
        for (auto& row : rows) {
            const std::size_t device = next % devices;
            char at[40];
            std::snprintf(at, sizeof at, "2024-03-05T%02zu:%02zu:%02zu.%06zuZ",
                          next / 36000000 % 24, next / 600000 % 60, next / 10000 % 60,
                          next % 10000 * 100);
            row.receivedAt = at;
            row.device = "10." + std::to_string(device / 65536) + "." +
                         std::to_string(device / 256 % 256) + "." + std::to_string(device % 256);
            row.peer = row.device + ":40000";
            row.channel = 2;
            row.kind = "reading";
            row.label = "Potentiometer";
            row.value = static_cast<std::int64_t>(next % 65536);
            row.raw = "Potentiometer" + std::to_string(next % 65536);
            row.valid = true;
            ++next;
        }
    };
    {
        const std::string path = dir + "/bench.db";
        qs::SqliteStore store(path);
        if (deviceIndex) {
            sqlite3* db = nullptr;
            sqlite3_open(path.c_str(), &db);
            sqlite3_exec(db, "CREATE INDEX by_device_time ON messages (device, received_at)",
                         nullptr, nullptr, nullptr);
            sqlite3_close(db);
        }
        // A database that already holds a day of a busy site, so the indexes are deep.
        for (int i = 0; i < 100; ++i) {
            fill();
            store.Insert(rows);
        }
        for (auto _ : state) {
            state.PauseTiming();
            fill();
            state.ResumeTiming();
            store.Insert(rows);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BatchedInsert)
    ->ArgNames({"rows", "devices", "device_index"})
    ->Args({1, 1, 0})
    ->Args({100, 1, 0})
    ->Args({2000, 1, 0})
    ->Args({2000, 5000, 0})
    ->Args({2000, 1, 1})
    ->Args({2000, 5000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
