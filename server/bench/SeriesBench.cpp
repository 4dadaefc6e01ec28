// What a plot of any range costs: makes an SQLite database of packed history as the server
// packs it (one chunk per minute, connection and label, with its detail), for many simulated
// Pis over many days, then times /api/series' work for one device: reading the buckets and
// writing the JSON answer, for a range of 30 days, of one day and of the last 10 minutes, of
// each reading and of the clock's offset.
//
// Usage: quorvel-server-series-bench [--devices N] [--days D] [--runs R] DB
// (default: 100 devices, 30 days, 20 runs; an existing DB made by an earlier run is reused).
//
// Each Pi sends two readings every 200 ms: the potentiometer sweeping from end to end and back
// every 20 s, the thermometer (calibrated to °C) drifting slowly; and its time every 5 s.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/TimeBound.h"
#include "store/Chunk.h"
#include "store/OpenStore.h"
#include "web/ReadSide.h"
#include "web/Series.h"

namespace qs = quorvel::server;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kStart = 1798761600000000;  // 2027-01-01T00:00:00Z
constexpr std::int64_t kCycle = 200'000;           // µs between two readings of a label
// One minute divided by kCycle: 60,000,000 / 200,000 = 300. Minute() spaces its samples by kCycle,
// so the two have to change together, or the chunks overlap or leave gaps between minutes.
constexpr int kPerMinute = 300;
// One every 5 s; the 5'000'000 in ClockMinute() has to agree with it.
constexpr int kTimesPerMinute = 12;

struct Options {
    int devices = 100;
    int days = 30;
    int runs = 20;
    std::string db;
};

[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "quorvel-server-series-bench: %s\n", message.c_str());
    std::exit(1);
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the option and moves i past it, so the loop does not read the
        // number as the database path. atoi gives 0 for text that is no number, which the check
        // for at least 1 then rejects too.
        const auto number = [&](int& into) {
            if (i + 1 >= argc) Fail(arg + " needs a number");
            into = std::atoi(argv[++i]);
            if (into < 1) Fail(arg + " needs a number of at least 1");
        };
        if (arg == "--devices") {
            number(options.devices);
        } else if (arg == "--days") {
            number(options.days);
        } else if (arg == "--runs") {
            number(options.runs);
        } else if (!arg.empty() && arg[0] != '-' && options.db.empty()) {
            // The first argument without a dash is the path; a second one, or an unknown option,
            // falls through to the usage message.
            options.db = arg;
        } else {
            Fail("usage: quorvel-server-series-bench [--devices N] [--days D] [--runs R] DB");
        }
    }
    if (options.db.empty()) Fail("a database path is needed");
    return options;
}

// Numbers 250 devices per block, the last part running from 1 to 250: device 249 ends in 0.250,
// device 250 in 1.1. From device 64000 on, the third part would pass 255.
std::string Address(int device) {
    return "10.0." + std::to_string(device / 250) + "." + std::to_string(device % 250 + 1);
}

qs::ChunkKey KeyOf(int device, bool thermometer) {
    qs::ChunkKey key;
    key.device = Address(device);
    key.peer = key.device + ":40000";
    key.channel = 2;
    key.kind = "reading";
    key.label = thermometer ? "Thermometer" : "Potentiometer";
    // The calibration turns a raw 700 into 700 * 0.1 - 50 = 20 °C. The potentiometer keeps no
    // unit, and InsertChunk() takes that as having no calibration to store.
    if (thermometer) {
        key.unit = "°C";
        key.scale = 0.1;
        key.offset = -50;
    }
    return key;
}

// The label stays unset, so these chunks are found by their kind, as main does for the clock's
// offset. The port differs from that of the readings, which makes it a connection of its own.
qs::ChunkKey ClockKey(int device) {
    qs::ChunkKey key;
    key.device = Address(device);
    key.peer = key.device + ":40001";
    key.channel = 1;
    key.kind = "time";
    return key;
}

// One minute of a device's time messages: its clock a second or so behind, in whole seconds.
std::vector<qs::Sample> ClockMinute(int device, std::int64_t minute, std::int64_t& nextId) {
    std::vector<qs::Sample> samples(kTimesPerMinute);
    for (int i = 0; i < kTimesPerMinute; ++i) {
        qs::Sample& s = samples[static_cast<std::size_t>(i)];
        s.id = nextId++;
        s.micros = minute + i * 5'000'000 + 300 + device;
        // The division drops the fraction, as a clock that tells whole seconds would. For device
        // 0, a message received 5.0003 s into the minute carries second 4, so the offset is 1.0003
        // s.
        s.value = s.micros / 1'000'000 - 1;
        s.offsetMinutes = 60;
    }
    return samples;
}

// One minute of one label's readings.
std::vector<qs::Sample> Minute(int device, bool thermometer, std::int64_t minute,
                               std::int64_t& nextId) {
    std::vector<qs::Sample> samples(kPerMinute);
    for (int i = 0; i < kPerMinute; ++i) {
        qs::Sample& s = samples[static_cast<std::size_t>(i)];
        s.id = nextId++;
        // The jitter is 0 to 899 µs, far below kCycle, so times keep rising and the last sample
        // (59.8 s plus jitter) stays inside its minute. It is computed, not random: the same
        // options give the same data.
        s.micros = minute + i * kCycle + (device * 37 + i * 11) % 900;
        // Counted from kStart and not from the minute, so that the curves run on smoothly from one
        // chunk to the next.
        const double seconds = static_cast<double>(s.micros - kStart) / 1e6;
        if (thermometer) {
            // Stays within 670 to 730, which is 17 to 23 °C after calibration; one wave lasts 2π
            // hours, about 6.3 h. The device number shifts the phase, so devices differ.
            s.value = 700 + static_cast<std::int64_t>(30 * std::sin(seconds / 3600 + device));
        } else {
            // A triangle: phase 0 to 1 climbs, 1 to 2 falls. For device 0, both 5 s (phase 0.5)
            // and 15 s (phase 1.5, mirrored to 0.5) give 1023 * 0.5, cut to 511. Each device runs
            // one second ahead of the one before.
            const double phase = std::fmod(seconds + device, 20.0) / 10.0;  // 0..2
            s.value = static_cast<std::int64_t>(1023 * (phase < 1 ? phase : 2 - phase));
        }
    }
    return samples;
}

void Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // Copied before sqlite3_free, since the message belongs to SQLite's allocator and Fail()
        // does not return.
        const std::string text = error ? error : "?";
        sqlite3_free(error);
        Fail(std::string(sql) + ": " + text);
    }
}

void BindDouble(sqlite3_stmt* s, int index, const std::optional<double>& value) {
    if (value) {
        sqlite3_bind_double(s, index, *value);
    } else {
        sqlite3_bind_null(s, index);
    }
}

// Runs the one prepared INSERT for a chunk. The parameter numbers follow the column list in
// Generate(), so a new column has to be added in both places.
void InsertChunk(sqlite3_stmt* s, const qs::ChunkKey& key, const std::vector<qs::Sample>& samples) {
    const qs::ChunkSummary sum = qs::SummarizeChunk(key, samples);
    const std::string payload = qs::EncodeSamples(key, samples);
    // A statement that has been stepped must be reset before it takes new bindings. The reset
    // keeps the old values, so every parameter is bound again below, to NULL where there is
    // nothing to store; otherwise a clock chunk would inherit the label of the readings before it.
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, sum.firstId);
    sqlite3_bind_text(s, 2, key.device.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, key.peer.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 4, key.channel);
    sqlite3_bind_text(s, 5, key.kind.c_str(), -1, SQLITE_TRANSIENT);
    if (key.label) {
        sqlite3_bind_text(s, 6, key.label->c_str(), -1, SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_null(s, 6);
    }
    if (key.unit) {
        sqlite3_bind_text(s, 7, key.unit->c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(s, 8, key.scale);
        sqlite3_bind_double(s, 9, key.offset);
    } else {
        for (int i = 7; i <= 9; ++i) sqlite3_bind_null(s, i);
    }
    sqlite3_bind_int64(s, 10, sum.count);
    sqlite3_bind_int64(s, 11, sum.lastId);
    sqlite3_bind_int64(s, 12, sum.firstMicros);
    sqlite3_bind_int64(s, 13, sum.lastMicros);
    sqlite3_bind_int64(s, 14, sum.minValue);
    sqlite3_bind_int64(s, 15, sum.maxValue);
    sqlite3_bind_int64(s, 16, sum.sumValue);
    BindDouble(s, 17, sum.minScaled);
    BindDouble(s, 18, sum.maxScaled);
    BindDouble(s, 19, sum.sumScaled);
    // SQLITE_TRANSIENT makes SQLite copy the bytes: the statement keeps its bindings after this
    // function returns, when payload and the caller's key are gone.
    sqlite3_bind_blob(s, 20, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) Fail("cannot insert a chunk");
}

// The database with the server's schema, then the chunks minute by minute, every device's in
// each minute, as a server packs them.
void Generate(const Options& options) {
    // The server's own schema and indexes.
    qs::OpenStore(options.db, qs::MessageStore::Mode::kWrite);
    // The store opened above was a temporary and is already closed; it served to create the tables
    // that the INSERT below is prepared against.
    sqlite3* db = nullptr;
    if (sqlite3_open(options.db.c_str(), &db) != SQLITE_OK) Fail("cannot open " + options.db);
    // SQLite no longer waits for the disk, which speeds up the filling; a power cut meanwhile can
    // corrupt the file.
    Exec(db, "PRAGMA synchronous=OFF");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO chunks (id, device, peer, channel, kind, label, unit, "
                       "cal_scale, cal_offset, count, last_id, first_us, last_us, min_value, "
                       "max_value, sum_value, min_scaled, max_scaled, sum_scaled, payload) VALUES "
                       "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
                       "?17, ?18, ?19, ?20)",
                       -1, &insert, nullptr);
    // Shared by all devices and labels and passed by reference, so ids are unique and consecutive
    // within a chunk. The first device's first minute takes 1 to 300, 301 to 600 and, for its
    // clock, 601 to 612.
    std::int64_t nextId = 1;
    const std::int64_t minutes = static_cast<std::int64_t>(options.days) * 1440;
    const auto started = Clock::now();
    for (std::int64_t m = 0; m < minutes; ++m) {
        // One transaction holds an hour of all devices: 60 * 100 * 3 = 18,000 chunks with the
        // default 100 devices. A commit for each chunk would be far slower.
        if (m % 60 == 0) Exec(db, "BEGIN");
        const std::int64_t minute = kStart + m * qs::kMicrosPerMinute;
        for (int device = 0; device < options.devices; ++device) {
            for (const bool thermometer : {false, true}) {
                const auto samples = Minute(device, thermometer, minute, nextId);
                InsertChunk(insert, KeyOf(device, thermometer), samples);
            }
            InsertChunk(insert, ClockKey(device), ClockMinute(device, minute, nextId));
        }
        // The second condition closes a last, shorter hour, should minutes ever not be a multiple
        // of 60.
        if (m % 60 == 59 || m + 1 == minutes) Exec(db, "COMMIT");
        if (m % 1440 == 1439) {
            std::printf("  day %lld of %d made, %.0f s\n", static_cast<long long>(m / 1440 + 1),
                        options.days,
                        std::chrono::duration<double>(Clock::now() - started).count());
            std::fflush(stdout);
        }
    }
    // Must come before sqlite3_close, which refuses to close a connection that still has
    // statements.
    sqlite3_finalize(insert);
    // Moves what is still in the write-ahead log into the database file; main prints the size of
    // that file alone.
    Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
}

// The times cover all runs; the counts are those of the last run, each run answering the same
// query.
struct Timing {
    double median = 0, worst = 0;
    std::size_t buckets = 0, bytes = 0;
    std::int64_t readings = 0;
};

// Builds everything afresh in each run, with the clock stopped before the results are counted. The
// read side stays open between runs, so a first run with cold caches shows in the worst time
// rather than the median.
Timing Time(qs::web::ReadSide& reads, const qs::web::SeriesQuery& query, int runs) {
    std::vector<double> ms;
    Timing timing;
    for (int run = 0; run < runs; ++run) {
        const auto started = Clock::now();
        qs::web::SeriesBuilder builder(query);
        const bool truncated = reads.ReadSeries(builder);
        const auto result = builder.Finish();
        const std::string json = qs::web::SeriesJson(builder, result, truncated);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        timing.buckets = result.buckets.size();
        timing.bytes = json.size();
        // Starts again in each run, or the sum would grow with the number of runs.
        timing.readings = 0;
        for (const auto& [start, bucket] : result.buckets) timing.readings += bucket.count;
    }
    std::sort(ms.begin(), ms.end());
    // With 20 runs this is the 11th smallest, the upper of the middle two. ParseOptions() ensures
    // at least one run, so ms is not empty.
    timing.median = ms[ms.size() / 2];
    timing.worst = ms.back();
    return timing;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    // An existing file is used as it is. The options still choose the device queried and the end
    // of the ranges, so --devices and --days have to be those it was made with.
    if (!std::filesystem::exists(options.db)) {
        std::printf(
            "making %s: %d devices x %d days, 2 labels of %d readings a minute and %d "
            "time messages a minute\n",
            options.db.c_str(), options.devices, options.days, kPerMinute, kTimesPerMinute);
        Generate(options);
    }
    std::printf("database: %.2f GB\n",
                static_cast<double>(std::filesystem::file_size(options.db)) / 1e9);
    auto reads = qs::web::OpenReadSide(options.db);
    // The end of the last generated minute; every range is counted back from here. With fewer than
    // 30 days of data, the longest range begins before kStart and spans the whole history.
    const std::int64_t end =
        kStart + static_cast<std::int64_t>(options.days) * 1440 * qs::kMicrosPerMinute;
    struct Range {
        const char* name;
        std::int64_t span;
    } ranges[] = {
        {"30 days", 30LL * 1440 * qs::kMicrosPerMinute},
        {"1 day", 1440 * qs::kMicrosPerMinute},
        {"10 minutes", 10 * qs::kMicrosPerMinute},
    };
    std::printf("%-11s %-13s %8s %9s %9s %10s %10s\n", "range", "label", "buckets", "readings",
                "bytes", "median ms", "worst ms");
    for (const Range& range : ranges) {
        for (const char* label : {"Thermometer", "Potentiometer", ""}) {
            qs::web::SeriesQuery query;
            // A device from the middle, whose chunks lie between those of others in the file. The
            // index stays below the number of devices, even with one device, where it is 0.
            query.device = Address(options.devices / 2);
            query.label = label;
            // The empty label stands for the clock, whose messages have none and are selected by
            // kind instead.
            if (query.label.empty()) query.kind = "time";
            query.untilMicros = end;
            query.sinceMicros = end - range.span;
            query.points = 1000;
            const Timing t = Time(*reads, query, options.runs);
            std::printf("%-11s %-13s %8zu %9lld %9zu %10.1f %10.1f\n", range.name,
                        *label ? label : "clock offset", t.buckets,
                        static_cast<long long>(t.readings), t.bytes, t.median, t.worst);
        }
    }
    return 0;
}
