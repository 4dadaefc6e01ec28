// quorvel-server: the data server of the Quorvel clients, and its export and summary commands.
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Log.h"
#include "common/TimeBound.h"
#include "ingest/ReaderPool.h"
#include "ingest/Server.h"
#include "output/Metrics.h"
#include "store/OpenStore.h"
#include "store/SqliteStore.h"
#include "wire/Address.h"
#ifdef QUORVEL_WEB
#include "web/WebView.h"
#endif
#include "cli/ExportCommand.h"
#include "cli/PackCommand.h"
#include "cli/PruneCommand.h"
#include "cli/SummaryCommand.h"
#include "cli/Usage.h"

namespace qs = quorvel::server;
namespace cli = quorvel::server::cli;

namespace {

// Thousands of connections need as many descriptors as the hard limit grants.
// Returns the limit in force.
rlim_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur;
}

// As given on the command line; checked with the other server options.
struct ConnectionOptions {
    std::string greetingTimeout = "10";  // seconds
    std::string maxConnections;          // empty: what the descriptor limit leaves room for
    std::string maxPerAddress = "300";
    std::string threads = "1";  // reader processes, or "auto"
};

// As given on the command line; checked with the other server options.
struct StorageOptions {
    std::string queueRows = "50000";
    std::string giveUpAfter = "60";   // seconds
    std::string spillDir;             // empty: beside the database
    std::string spillReserve = "16";  // MiB
    std::string keep;                 // empty: every row is kept
    std::string keepSummaries;        // empty: every chunk summary is kept
    std::string packAfter = "5m";     // "off": no packing
};

// How often --keep looks for rows to delete: a tenth of the time kept, 0.1..60 s.
std::chrono::milliseconds PruneInterval(std::chrono::microseconds keep) {
    using std::chrono::milliseconds;
    const auto tenth = std::chrono::duration_cast<milliseconds>(keep / 10);
    return std::clamp(tenth, milliseconds(100), milliseconds(60000));
}

// A number within [low, high] (whole when asked), or a usage error naming the value.
double NumberOption(const char* option, const std::string& text, double low, double high,
                    bool whole) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    const bool number = !text.empty() && end == text.c_str() + text.size() && errno == 0;
    if (!number || value < low || value > high || (whole && value != std::floor(value))) {
        char range[96];
        std::snprintf(range, sizeof range, "must be a%s number %.10g..%.10g", whole ? " whole" : "",
                      low, high);
        throw cli::UsageError(option, text, range);
    }
    return value;
}

// The web view's options, as given.
struct WebOptions {
    std::string http = "127.0.0.1:8080";  // ADDR:PORT or "off"
    std::string dygraphsDir = "/usr/share/javascript/dygraphs";
    bool httpGiven = false;  // --http was on the command line
    std::string offReason;   // why the default web view is off, for the first log line
};

// Where spill files go: PREFIX.spill-TIME.jsonl. For PostgreSQL (whose URI may hold a password)
// the name is fixed: quorvel-postgresql in the spill folder, else in the current one.
std::string SpillPrefix(const std::string& db, const std::string& spillDir) {
    if (qs::IsPostgresUri(db)) {
        return (std::filesystem::path(spillDir.empty() ? "." : spillDir) / "quorvel-postgresql")
            .string();
    }
    if (spillDir.empty()) return db;
    return (std::filesystem::path(spillDir) / std::filesystem::path(db).filename()).string();
}

// Behind a TCP load balancer: --proxy-protocol and --proxy-from.
struct ProxyOptions {
    bool enabled = false;
    std::vector<std::string> from;
};

// "every peer", or the ranges one after another.
std::string RangesText(const std::vector<qs::Cidr>& ranges, const std::string& none) {
    std::string text;
    for (const qs::Cidr& range : ranges) text += (text.empty() ? "" : " ") + range.Text();
    return text.empty() ? none : text;
}

// How the stored rows went, in the last lines of the log.
void LogOutcome(const qs::WriteOutcome& outcome) {
    const std::string pruned =
        outcome.pruned > 0 ? "; deleted " + std::to_string(outcome.pruned) + " old ones" : "";
    const std::string packed =
        outcome.packed > 0 ? "; packed " + std::to_string(outcome.packed) + " into chunks" : "";
    qs::LogLine("stored " + std::to_string(outcome.stored) + " messages" + pruned + packed +
                "; at most " + std::to_string(outcome.peakRows) +
                " were waiting for the database at once; database closed");
    if (outcome.spilled > 0) {
        qs::LogLine(std::to_string(outcome.spilled) + " messages not stored were written to " +
                    outcome.spillPath);
    }
    if (outcome.lost > 0) {
        qs::LogLine(std::to_string(outcome.lost) +
                    " messages lost: not stored and not in a spill file: " + outcome.spillError);
    }
}

// The reader processes for --threads: N, or "auto": as many as --max-connections needs (one
// process holds `fitting`), at most one per core; without --max-connections one per core.
// *total becomes the connections served in all: --max-connections, else what the readers hold.
std::size_t ReaderCount(const ConnectionOptions& options, std::size_t maxConnections,
                        std::size_t fitting, std::size_t* total) {
    const bool given = !options.maxConnections.empty();
    std::size_t readers = 1;
    if (options.threads == "auto") {
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        readers = given
                      ? std::clamp<std::size_t>((maxConnections + fitting - 1) / fitting, 1, cores)
                      : cores;
    } else {
        try {
            readers =
                static_cast<std::size_t>(NumberOption("--threads", options.threads, 1, 256, true));
        } catch (const cli::UsageError&) {
            throw cli::UsageError("--threads", options.threads,
                                  "must be auto or a whole number 1..256");
        }
    }
    *total = given || readers == 1 ? maxConnections : readers * fitting;
    return readers;
}

// --threads N: N reader processes on one port, this process the database's writer.
int RunReaders(std::size_t readers, qs::ServerConfig config, const std::string& db,
               const WebOptions& web, rlim_t descriptors) {
    try {
        const std::size_t total = config.maxConnections;
        const qs::WriteQueueOptions writes = config.writes;
        // Each reader its share of the connections and of the queue.
        config.maxConnections = (total + readers - 1) / readers;
        config.writes.capacityRows = (writes.capacityRows + readers - 1) / readers;
        // Bind first: a port that is taken must not leave a new database file behind.
        asio::ip::tcp::endpoint bound;
        const std::vector<int> listening = qs::ListenOn(config.listen, readers, &bound);
        config.listen = bound;
        std::unique_ptr<qs::MessageStore> store;
        try {
            store = qs::OpenStore(db);
        } catch (...) {
            for (const int fd : listening) ::close(fd);
            throw;
        }
        qs::ReaderPool pool(listening, config, store->Describe());
        std::string pids;
        for (const pid_t pid : pool.Pids()) pids += (pids.empty() ? "" : " ") + std::to_string(pid);
        std::string line = "listening on " + qs::EndpointText(bound) + ", web view off" +
                           web.offReason + ", database " + store->Describe() + ", allowing " +
                           RangesText(config.allow, "every peer");
        if (config.proxyProtocol) {
            line += ", PROXY protocol headers from " + RangesText(config.proxyFrom, "any peer");
        }
        qs::LogLine(line + "; at most " + std::to_string(total) + " connections in " +
                    std::to_string(readers) + " reader processes (pids " + pids + "), " +
                    std::to_string(config.maxConnections) + " each (descriptor limit " +
                    std::to_string(descriptors) + "), " + std::to_string(config.maxPerAddress) +
                    " per address in each");
        const qs::PoolOutcome outcome = pool.Run(*store, writes, config.quiet, config.names);
        LogOutcome(outcome.writes);
        return outcome.readerFailed || !outcome.writes.failure.empty() || outcome.writes.lost > 0
                   ? 1
                   : 0;
    } catch (const std::exception& e) {
        qs::LogLine(std::string("error: ") + e.what());
        return 1;
    }
}

int RunServer(const std::string& listen, const std::string& db,
              const std::vector<std::string>& allow, const std::vector<std::string>& names,
              const std::vector<std::string>& calibrations, bool quiet,
              const StorageOptions& storage, const ConnectionOptions& connections,
              const ProxyOptions& proxy, WebOptions web) {
    qs::ServerConfig config;
    // The web view reads the database with SQLite read connections of its own.
    if (qs::IsPostgresUri(db) && web.http != "off") {
        if (web.httpGiven) {
            throw cli::UsageError("--http", web.http,
                                  "the web view reads SQLite databases only; give --http off "
                                  "with a PostgreSQL database");
        }
        web.http = "off";
        web.offReason = " (the database is PostgreSQL)";
    }
    if (web.http != "off") {
        if (const std::string fault = qs::ListenFault(web.http); !fault.empty()) {
            throw cli::UsageError("--http", web.http, fault);
        }
    }
    if (const std::string fault = qs::ListenFault(listen); !fault.empty()) {
        throw cli::UsageError("--listen", listen, fault);
    }
    config.listen = *qs::ParseListen(listen);
    for (const std::string& text : allow) {
        std::optional<qs::Cidr> range;
        if (const std::string fault = qs::Cidr::Fault(text, &range); !fault.empty()) {
            throw cli::UsageError("--allow", text, fault);
        }
        config.allow.push_back(*range);
    }
    config.proxyProtocol = proxy.enabled;
    for (const std::string& text : proxy.from) {
        std::optional<qs::Cidr> range;
        if (const std::string fault = qs::Cidr::Fault(text, &range); !fault.empty()) {
            throw cli::UsageError("--proxy-from", text, fault);
        }
        config.proxyFrom.push_back(*range);
    }
    for (const std::string& text : names) {
        if (const std::string fault = config.names.Add(text); !fault.empty()) {
            throw cli::UsageError("--name", text, fault);
        }
    }
    for (const std::string& text : calibrations) {
        if (const std::string fault = config.calibrations.Add(text); !fault.empty()) {
            throw cli::UsageError("--calibrate", text, fault);
        }
    }
    config.quiet = quiet;
    config.writes.capacityRows = static_cast<std::size_t>(
        NumberOption("--queue-rows", storage.queueRows, 1, 10000000, true));
    config.writes.giveUpAfter = std::chrono::milliseconds(static_cast<std::int64_t>(
        NumberOption("--give-up-after", storage.giveUpAfter, 0, 86400, false) * 1000));
    config.writes.spillPrefix = SpillPrefix(db, storage.spillDir);
    config.writes.spillReserveBytes = static_cast<std::uintmax_t>(
        NumberOption("--spill-reserve", storage.spillReserve, 0, 65536, false) * 1048576);
    if (!storage.keep.empty()) {
        const qs::Duration keep = qs::ParseDuration(storage.keep);
        if (!keep.fault.empty()) throw cli::UsageError("--keep", storage.keep, keep.fault);
        // A hundred years; far longer ones would not fit the clock's microseconds.
        if (keep.seconds > 36500LL * 86400) {
            throw cli::UsageError("--keep", storage.keep, "must be at most 36500d");
        }
        config.writes.keep = std::chrono::seconds(keep.seconds);
        config.writes.pruneEvery = PruneInterval(*config.writes.keep);
    }
    if (!storage.keepSummaries.empty()) {
        const qs::Duration keep = qs::ParseDuration(storage.keepSummaries);
        if (!keep.fault.empty()) {
            throw cli::UsageError("--keep-summaries", storage.keepSummaries, keep.fault);
        }
        if (keep.seconds > 36500LL * 86400) {
            throw cli::UsageError("--keep-summaries", storage.keepSummaries,
                                  "must be at most 36500d");
        }
        config.writes.keepSummaries = std::chrono::seconds(keep.seconds);
        const auto every = PruneInterval(*config.writes.keepSummaries);
        config.writes.pruneEvery =
            config.writes.keep ? std::min(config.writes.pruneEvery, every) : every;
    }
    if (storage.packAfter != "off") {
        const qs::Duration after = qs::ParseDuration(storage.packAfter);
        if (!after.fault.empty()) {
            throw cli::UsageError("--pack-after", storage.packAfter, after.fault + ", or off");
        }
        if (after.seconds > 36500LL * 86400) {
            throw cli::UsageError("--pack-after", storage.packAfter, "must be at most 36500d");
        }
        config.writes.packAfter = std::chrono::seconds(after.seconds);
        config.writes.packEvery = PruneInterval(*config.writes.packAfter);
    }
    const rlim_t descriptors = RaiseDescriptorLimit();
    const std::size_t fitting =
        descriptors > 2 * qs::kReservedDescriptors
            ? static_cast<std::size_t>(descriptors) - qs::kReservedDescriptors
            : static_cast<std::size_t>(descriptors) / 2;
    config.maxConnections =
        connections.maxConnections.empty()
            ? fitting
            : static_cast<std::size_t>(
                  NumberOption("--max-connections", connections.maxConnections, 1, 10000000, true));
    config.maxPerAddress = static_cast<std::size_t>(
        NumberOption("--max-per-address", connections.maxPerAddress, 1, 10000000, true));
    config.greetingTimeout = std::chrono::milliseconds(static_cast<std::int64_t>(
        NumberOption("--greeting-timeout", connections.greetingTimeout, 0, 86400, false) * 1000));
    const std::size_t readers =
        ReaderCount(connections, config.maxConnections, fitting, &config.maxConnections);
    if (readers > 1 && web.http != "off") {
        if (web.httpGiven) {
            throw cli::UsageError("--http", web.http,
                                  "the web view runs in a single process: give --http off with "
                                  "--threads " +
                                      std::to_string(readers));
        }
        web.http = "off";
        web.offReason = " (the connections are read by " + std::to_string(readers) + " processes)";
    }
    // The server never writes to peers; a broken pipe must not end it.
    std::signal(SIGPIPE, SIG_IGN);
    if (readers > 1) return RunReaders(readers, std::move(config), db, web, descriptors);
    try {
        qs::Metrics metrics;
        config.metrics = &metrics;
        asio::io_context io;
        // Bind first: a port that is taken must not leave a new database file behind.
        std::string webText = "web view off" + web.offReason;
#ifdef QUORVEL_WEB
        std::unique_ptr<qs::web::WebView> webView;
        if (web.http != "off") {
            qs::web::WebConfig webConfig;
            webConfig.listen = *qs::ParseListen(web.http);
            webConfig.database = db;
            webConfig.dygraphsDir = web.dygraphsDir;
            webView = std::make_unique<qs::web::WebView>(webConfig, metrics);
            config.observer = webView.get();
            webText = "web view on http://" + webView->Address() + "/";
        }
#endif
        qs::Server server(io, config);
        const std::unique_ptr<qs::MessageStore> store = qs::OpenStore(db);
        server.Start(*store);
#ifdef QUORVEL_WEB
        if (webView) webView->Start();
#endif
        std::string line = "listening on " + qs::EndpointText(server.LocalEndpoint()) + ", " +
                           webText + ", database " + store->Describe() + ", allowing " +
                           RangesText(config.allow, "every peer");
        if (config.proxyProtocol) {
            line += ", PROXY protocol headers from " + RangesText(config.proxyFrom, "any peer");
        }
        qs::LogLine(line + "; at most " + std::to_string(config.maxConnections) +
                    " connections (descriptor limit " + std::to_string(descriptors) + "), " +
                    std::to_string(config.maxPerAddress) + " per address");
        io.run();
#ifdef QUORVEL_WEB
        if (webView) webView->Stop();
#endif
        const qs::WriteOutcome& outcome = server.Outcome();
        LogOutcome(outcome);
        return server.Failed() || !outcome.failure.empty() || outcome.lost > 0 ? 1 : 0;
    } catch (const std::exception& e) {
        qs::LogLine(std::string("error: ") + e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"quorvel-server: receives and stores what Quorvel clients send.",
                 "quorvel-server"};
    app.require_subcommand(0, 1);
    app.set_version_flag("--version", std::string("quorvel-server ") + QUORVEL_VERSION);
    cli::SetUsageStyle(app);

    std::string listen = "127.0.0.1:5000";
    std::string db = "quorvel.db";
    std::vector<std::string> allow;
    std::vector<std::string> names;
    std::vector<std::string> calibrations;
    bool quiet = false;
    app.add_option("--listen", listen,
                   "Address and port to listen on: IPv4 ADDR:PORT or IPv6 [ADDR]:PORT (port 0 "
                   "picks a free one)")
        ->type_name("ADDR:PORT")
        ->capture_default_str();
    app.add_option("--db", db,
                   "SQLite database file (created when missing), or a PostgreSQL connection URI "
                   "(postgresql://USER@HOST/DBNAME; the table is created when missing)")
        ->type_name("PATH")
        ->capture_default_str();
    app.add_option("--allow", allow,
                   "Accept peers in this range only (CIDR, e.g. 192.168.1.0/24; repeatable); "
                   "without it every peer is accepted")
        ->type_name("CIDR");
    app.add_option("--name", names,
                   "Call a device by a name, shown beside its address in the live and log lines "
                   "(e.g. 192.168.1.20=greenhouse; repeatable)")
        ->type_name("ADDR=NAME");
    app.add_option("--calibrate", calibrations,
                   "Store and show the readings of LABEL in UNIT as raw * SCALE + OFFSET (e.g. "
                   "Thermometer=°C:0.322581:-50; repeatable); without it a reading is raw counts")
        ->type_name("LABEL=UNIT:SCALE:OFFSET");
    app.add_flag("--quiet", quiet, "No live line on standard output per stored message");
    StorageOptions storage;
    app.add_option("--queue-rows", storage.queueRows,
                   "Messages waiting for the database beyond which no peer is read until the "
                   "database catches up")
        ->capture_default_str()
        ->type_name("N");
    app.add_option("--give-up-after", storage.giveUpAfter,
                   "Seconds a failing database write is retried before the server gives the "
                   "database up, writes what it read to a spill file and stops with status 1")
        ->capture_default_str()
        ->type_name("SECONDS");
    app.add_option("--spill-dir", storage.spillDir,
                   "Folder for the spill file of messages the database did not take (default: the "
                   "database's folder)")
        ->type_name("DIR");
    app.add_option("--spill-reserve", storage.spillReserve,
                   "MiB kept free for the spill file (in DB.spill-reserve beside it), so that a "
                   "full disk can still take one; 0: none")
        ->capture_default_str()
        ->type_name("MIB");
    app.add_option("--keep", storage.keep,
                   "Delete messages received longer ago than this, a few at a time beside the "
                   "writes (N with s, m, h or d, e.g. 30d); without it every message is kept. "
                   "Packed messages keep their chunks' summaries")
        ->type_name("DURATION");
    app.add_option("--keep-summaries", storage.keepSummaries,
                   "Delete the summaries of chunks received longer ago than this (as --keep); "
                   "without it every summary is kept")
        ->type_name("DURATION");
    app.add_option("--pack-after", storage.packAfter,
                   "Pack counts, times and readings received longer ago than this into chunks, "
                   "a few at a time between the writes (as --keep), or off")
        ->capture_default_str()
        ->type_name("DURATION|off");

    WebOptions web;
    CLI::Option* httpOption = nullptr;
#ifdef QUORVEL_WEB
    httpOption =
        app.add_option(
               "--http", web.http,
               "Address and port of the read-only web view: ADDR:PORT or [ADDR]:PORT (port 0 "
               "picks a free one), or off; off by default with a PostgreSQL database")
            ->type_name("ADDR:PORT|off")
            ->capture_default_str();
    app.add_option("--dygraphs-dir", web.dygraphsDir,
                   "Folder of the dygraphs charting library that the web view serves")
        ->type_name("DIR")
        ->capture_default_str();
#else
    web.http = "off";
    httpOption = app.add_option("--http", web.http, "This build has no web view: only off")
                     ->type_name("off")
                     ->check(CLI::IsMember({"off"}));
#endif

    ConnectionOptions connections;
    app.add_option("--greeting-timeout", connections.greetingTimeout,
                   "Seconds a connection may take to greet before it is closed (0: no limit)")
        ->capture_default_str()
        ->type_name("SECONDS");
    app.add_option("--max-connections", connections.maxConnections,
                   "Connections served at once; more are closed at once (default: what the "
                   "descriptor limit leaves room for)")
        ->type_name("N");
    app.add_option("--max-per-address", connections.maxPerAddress,
                   "Connections served at once from one address")
        ->capture_default_str()
        ->type_name("N");
    app.add_option("--threads", connections.threads,
                   "Reader processes, each with its own event loop and descriptors, sharing "
                   "--max-connections, while this process writes the database (auto: as many as "
                   "--max-connections needs, else one per core); the web view needs 1")
        ->capture_default_str()
        ->type_name("N|auto");

    ProxyOptions proxy;
    CLI::Option* proxyFlag = app.add_flag(
        "--proxy-protocol", proxy.enabled,
        "Every connection begins with a PROXY protocol header (v1 or v2) from a TCP load "
        "balancer; the device and --allow are then the client it names. Only when every peer "
        "is such a balancer");
    app.add_option("--proxy-from", proxy.from,
                   "With --proxy-protocol: serve connections from these balancers only (CIDR; "
                   "repeatable)")
        ->type_name("CIDR")
        ->needs(proxyFlag);

    cli::ExportOptions exportOptions;
    CLI::App* exportCommand = cli::AddExportCommand(app, exportOptions);
    cli::SummaryOptions summaryOptions;
    CLI::App* summaryCommand = cli::AddSummaryCommand(app, summaryOptions);
    cli::PruneOptions pruneOptions;
    CLI::App* pruneCommand = cli::AddPruneCommand(app, pruneOptions);
    cli::PackOptions packOptions;
    CLI::App* packCommand = cli::AddPackCommand(app, packOptions);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return cli::ExitForParseError(app, error);
    }
    try {
        if (exportCommand->parsed()) return cli::RunExport(exportOptions);
        if (summaryCommand->parsed()) return cli::RunSummary(summaryOptions);
        if (pruneCommand->parsed()) return cli::RunPrune(pruneOptions);
        if (packCommand->parsed()) return cli::RunPack(packOptions);
        web.httpGiven = httpOption->count() > 0;
        return RunServer(listen, db, allow, names, calibrations, quiet, storage, connections, proxy,
                         web);
    } catch (const cli::UsageError& error) {
        return cli::ExitForUsageError(error);
    }
}
