// quorvel-server: the data server of the Quorvel clients, and its export command.
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Address.h"
#include "Export.h"
#include "Log.h"
#include "Server.h"
#include "Storage.h"

namespace qs = quorvel::server;

namespace {

// Thousands of connections need as many descriptors as the hard limit grants.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

struct StorageOptions {
    std::size_t queueRows = 50000;
    double giveUpAfter = 60;   // seconds
    std::string spillDir;      // empty: beside the database
    double spillReserve = 16;  // MiB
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

int RunServer(const std::string& listen, const std::string& db,
              const std::vector<std::string>& allow, bool quiet, const StorageOptions& storage) {
    qs::ServerConfig config;
    config.listen = *qs::ParseListen(listen);
    for (const std::string& text : allow) config.allow.push_back(*qs::Cidr::Parse(text));
    config.quiet = quiet;
    config.writes.capacityRows = storage.queueRows;
    config.writes.giveUpAfter =
        std::chrono::milliseconds(static_cast<std::int64_t>(storage.giveUpAfter * 1000));
    config.writes.spillPrefix = SpillPrefix(db, storage.spillDir);
    config.writes.spillReserveBytes = static_cast<std::uintmax_t>(storage.spillReserve * 1048576);
    RaiseDescriptorLimit();
    // The server never writes to peers; a broken pipe must not end it.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        asio::io_context io;
        // Bind first: a port that is taken must not leave a new database file behind.
        qs::Server server(io, config);
        const std::unique_ptr<qs::MessageStore> store = qs::OpenStore(db);
        server.Start(*store);
        std::string allowed = "every peer";
        if (!config.allow.empty()) {
            allowed.clear();
            for (const qs::Cidr& range : config.allow) {
                allowed += (allowed.empty() ? "" : " ") + range.Text();
            }
        }
        qs::LogLine("listening on " + qs::EndpointText(server.LocalEndpoint()) + ", database " +
                    store->Describe() + ", allowing " + allowed);
        io.run();
        const qs::WriteOutcome& outcome = server.Outcome();
        qs::LogLine("stored " + std::to_string(outcome.stored) + " messages; at most " +
                    std::to_string(outcome.peakRows) +
                    " were waiting for the database at once; database closed");
        if (outcome.spilled > 0) {
            qs::LogLine(std::to_string(outcome.spilled) + " messages not stored were written to " +
                        outcome.spillPath);
        }
        if (outcome.lost > 0) {
            qs::LogLine(
                std::to_string(outcome.lost) +
                " messages lost: not stored and not in a spill file: " + outcome.spillError);
        }
        return server.Failed() || !outcome.failure.empty() || outcome.lost > 0 ? 1 : 0;
    } catch (const std::exception& e) {
        qs::LogLine(std::string("error: ") + e.what());
        return 1;
    }
}

int RunExport(const std::string& db, const std::optional<std::string>& device,
              const std::optional<std::string>& since, const std::string& format) {
    try {
        const std::unique_ptr<qs::MessageStore> store =
            qs::OpenStore(db, qs::MessageStore::Mode::kRead);
        qs::RowFilter filter;
        filter.device = device;
        if (since) filter.since = qs::NormalizeSince(*since);
        qs::ExportMessages(*store, filter,
                           format == "csv" ? qs::ExportFormat::kCsv : qs::ExportFormat::kJsonl,
                           std::cout);
        return std::cout ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "quorvel-server export: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"quorvel-server: receives and stores what Quorvel clients send."};
    app.require_subcommand(0, 1);

    std::string listen = "127.0.0.1:5000";
    std::string db = "quorvel.db";
    std::vector<std::string> allow;
    bool quiet = false;
    app.add_option("--listen", listen,
                   "Address and port to listen on: IPv4 ADDR:PORT or IPv6 [ADDR]:PORT (port 0 "
                   "picks a free one)")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string& text) {
                return qs::ParseListen(text) ? std::string() : "not ADDR:PORT or [ADDR]:PORT";
            },
            "ADDR:PORT"));
    app.add_option("--db", db,
                   "SQLite database file (created when missing), or a PostgreSQL connection URI "
                   "(postgresql://USER@HOST/DBNAME; the table is created when missing)")
        ->capture_default_str();
    app.add_option("--allow", allow,
                   "Accept peers in this range only (CIDR, e.g. 192.168.1.0/24; repeatable); "
                   "without it every peer is accepted")
        ->check(CLI::Validator(
            [](std::string& text) {
                return qs::Cidr::Parse(text) ? std::string() : "not an address range";
            },
            "CIDR"));
    app.add_flag("--quiet", quiet, "No live line on standard output per stored message");
    StorageOptions storage;
    app.add_option("--queue-rows", storage.queueRows,
                   "Messages waiting for the database beyond which no peer is read until the "
                   "database catches up")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, std::size_t{10000000}));
    app.add_option("--give-up-after", storage.giveUpAfter,
                   "Seconds a failing database write is retried before the server gives the "
                   "database up, writes what it read to a spill file and stops with status 1")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 86400.0));
    app.add_option("--spill-dir", storage.spillDir,
                   "Folder for the spill file of messages the database did not take (default: the "
                   "database's folder)");
    app.add_option("--spill-reserve", storage.spillReserve,
                   "MiB kept free for the spill file (in DB.spill-reserve beside it), so that a "
                   "full disk can still take one; 0: none")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 65536.0));

    CLI::App* exportCommand =
        app.add_subcommand("export", "Write the stored messages to standard output");
    std::string exportDb = "quorvel.db";
    std::optional<std::string> device;
    std::optional<std::string> since;
    std::string format;
    exportCommand->add_option("--db", exportDb, "SQLite database file or PostgreSQL connection URI")
        ->capture_default_str();
    exportCommand->add_option("--device", device, "Only this device (the client's address)");
    exportCommand
        ->add_option("--since", since,
                     "Only messages received at or after this UTC time (YYYY-MM-DD[THH:MM:SS])")
        ->check(CLI::Validator(
            [](std::string& text) {
                return qs::NormalizeSince(text) ? std::string() : "not a UTC time";
            },
            "TIME"));
    exportCommand->add_option("--format", format, "Output format")
        ->required()
        ->check(CLI::IsMember({"csv", "jsonl"}));

    CLI11_PARSE(app, argc, argv);

    if (exportCommand->parsed()) return RunExport(exportDb, device, since, format);
    return RunServer(listen, db, allow, quiet, storage);
}
