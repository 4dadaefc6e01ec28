// Throughput of the server's hot paths: framing and checking a client stream,
// and storing rows in batched transactions.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>

#include "Checks.h"
#include "Framer.h"
#include "Storage.h"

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

void BM_BatchedInsert(benchmark::State& state) {
    std::string dir = (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::size_t batch = static_cast<std::size_t>(state.range(0));
    std::vector<qs::MessageRow> rows(batch);
    for (std::size_t i = 0; i < batch; ++i) {
        auto& row = rows[i];
        row.receivedAt = "2024-03-05T13:07:09.123456Z";
        row.device = "192.168.1.20";
        row.peer = "192.168.1.20:40000";
        row.channel = 2;
        row.kind = "reading";
        row.label = "Potentiometer";
        row.value = static_cast<std::int64_t>(i % 65536);
        row.raw = "Potentiometer" + std::to_string(i % 65536);
        row.valid = true;
    }
    {
        qs::MessageStore store(dir + "/bench.db");
        for (auto _ : state) store.Insert(rows);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BatchedInsert)->Arg(1)->Arg(100)->Arg(2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
