// quorvel-server: the data server of the Quorvel clients, and its export command.
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <asio/io_context.hpp>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Address.h"
#include "Export.h"
#include "Log.h"
#include "Metrics.h"
#include "Server.h"
#include "Storage.h"
#ifdef QUORVEL_WEB
#include "WebView.h"
#endif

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

struct WebOptions {
    std::string http;  // ADDR:PORT or "off"
    std::string dygraphsDir;
};

int RunServer(const std::string& listen, const std::string& db,
              const std::vector<std::string>& allow, bool quiet, const WebOptions& web) {
    (void)web;
    qs::ServerConfig config;
    config.listen = *qs::ParseListen(listen);
    for (const std::string& text : allow) config.allow.push_back(*qs::Cidr::Parse(text));
    config.quiet = quiet;
    RaiseDescriptorLimit();
    // The server never writes to peers; a broken pipe must not end it.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        qs::MessageStore store(db);
        qs::Metrics metrics;
        config.metrics = &metrics;
        std::string webText = "web view off";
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
        asio::io_context io;
        qs::Server server(io, config, store);
        server.Start();
#ifdef QUORVEL_WEB
        if (webView) webView->Start();
#endif
        std::string allowed = "every peer";
        if (!config.allow.empty()) {
            allowed.clear();
            for (const qs::Cidr& range : config.allow) {
                allowed += (allowed.empty() ? "" : " ") + range.Text();
            }
        }
        qs::LogLine("listening on " + qs::EndpointText(server.LocalEndpoint()) + ", " + webText +
                    ", database " + db + ", allowing " + allowed);
        io.run();
#ifdef QUORVEL_WEB
        if (webView) webView->Stop();
#endif
        qs::LogLine("stored " + std::to_string(server.StoredCount()) +
                    " messages; database closed");
        return server.Failed() ? 1 : 0;
    } catch (const std::exception& e) {
        qs::LogLine(std::string("error: ") + e.what());
        return 1;
    }
}

int RunExport(const std::string& db, const std::optional<std::string>& device,
              const std::optional<std::string>& since, const std::string& format) {
    try {
        qs::MessageStore store(db, qs::MessageStore::Mode::kRead);
        qs::RowFilter filter;
        filter.device = device;
        if (since) filter.since = qs::NormalizeSince(*since);
        qs::ExportMessages(store, filter,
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
    app.add_option("--db", db, "SQLite database file (created when missing)")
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
    WebOptions web{"127.0.0.1:8080", "/usr/share/javascript/dygraphs"};
#ifdef QUORVEL_WEB
    app.add_option("--http", web.http,
                   "Address and port of the read-only web view (port 0 picks a free one), or off")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string& text) {
                return text == "off" || qs::ParseListen(text) ? std::string()
                                                              : "not ADDR:PORT, [ADDR]:PORT or off";
            },
            "ADDR:PORT|off"));
    app.add_option("--dygraphs-dir", web.dygraphsDir,
                   "Folder of the dygraphs charting library the web view serves")
        ->capture_default_str();
#else
    app.add_option("--http", web.http, "This build has no web view: only off")
        ->check(CLI::IsMember({"off"}));
    web.http = "off";
#endif

    CLI::App* exportCommand =
        app.add_subcommand("export", "Write the stored messages to standard output");
    std::string exportDb = "quorvel.db";
    std::optional<std::string> device;
    std::optional<std::string> since;
    std::string format;
    exportCommand->add_option("--db", exportDb, "SQLite database file")->capture_default_str();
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
    return RunServer(listen, db, allow, quiet, web);
}
