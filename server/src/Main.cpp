// quorvel-server: the data server of the Quorvel clients, and its export and summary commands.
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <asio/io_context.hpp>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Address.h"
#include "Log.h"
#include "Server.h"
#include "Storage.h"
#include "cli/ExportCommand.h"
#include "cli/SummaryCommand.h"
#include "cli/Usage.h"

namespace qs = quorvel::server;
namespace cli = quorvel::server::cli;

namespace {

// Thousands of connections need as many descriptors as the hard limit grants.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int RunServer(const std::string& listen, const std::string& db,
              const std::vector<std::string>& allow, const std::vector<std::string>& names,
              bool quiet) {
    qs::ServerConfig config;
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
    for (const std::string& text : names) {
        if (const std::string fault = config.names.Add(text); !fault.empty()) {
            throw cli::UsageError("--name", text, fault);
        }
    }
    config.quiet = quiet;
    RaiseDescriptorLimit();
    // The server never writes to peers; a broken pipe must not end it.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        qs::MessageStore store(db);
        asio::io_context io;
        qs::Server server(io, config, store);
        server.Start();
        std::string allowed = "every peer";
        if (!config.allow.empty()) {
            allowed.clear();
            for (const qs::Cidr& range : config.allow) {
                allowed += (allowed.empty() ? "" : " ") + range.Text();
            }
        }
        qs::LogLine("listening on " + qs::EndpointText(server.LocalEndpoint()) + ", database " +
                    db + ", allowing " + allowed);
        io.run();
        qs::LogLine("stored " + std::to_string(server.StoredCount()) +
                    " messages; database closed");
        return server.Failed() ? 1 : 0;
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
    bool quiet = false;
    app.add_option("--listen", listen,
                   "Address and port to listen on: IPv4 ADDR:PORT or IPv6 [ADDR]:PORT (port 0 "
                   "picks a free one)")
        ->type_name("ADDR:PORT")
        ->capture_default_str();
    app.add_option("--db", db, "SQLite database file (created when missing)")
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
    app.add_flag("--quiet", quiet, "No live line on standard output per stored message");

    cli::ExportOptions exportOptions;
    CLI::App* exportCommand = cli::AddExportCommand(app, exportOptions);
    cli::SummaryOptions summaryOptions;
    CLI::App* summaryCommand = cli::AddSummaryCommand(app, summaryOptions);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return cli::ExitForParseError(app, error);
    }
    try {
        if (exportCommand->parsed()) return cli::RunExport(exportOptions);
        if (summaryCommand->parsed()) return cli::RunSummary(summaryOptions);
        return RunServer(listen, db, allow, names, quiet);
    } catch (const cli::UsageError& error) {
        return cli::ExitForUsageError(error);
    }
}
