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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Log.h"
#include "common/Password.h"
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
#ifdef QUORVEL_MQTT
#include "publish/MqttPublisher.h"
#endif
#include "cli/ConfigFile.h"
#include "cli/ExportCommand.h"
#include "cli/ImportCommand.h"
#include "cli/PackCommand.h"
#include "cli/PasswdCommand.h"
#include "cli/PruneCommand.h"
#include "cli/SummaryCommand.h"
#include "cli/Usage.h"
#include "ingest/ObserverList.h"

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
    std::string usersFile;         // --http-users
    std::vector<std::string> tls;  // --http-tls CERT KEY
    bool httpGiven = false;        // --http was on the command line
    std::string offReason;         // why the default web view is off, for the first log line
};

// --mqtt and its companions, as given.
struct MqttOptions {
    std::string url;  // empty: no publishing
    std::string caFile;
    std::string interval = "1";  // seconds
    std::string discovery = "homeassistant";
    std::string passwordFile;
};

#ifdef QUORVEL_MQTT
// The publisher's settings from the options, or a usage error. The password comes from the URL,
// from --mqtt-password-file or from QUORVEL_MQTT_PASSWORD, so that it need not be on the
// command line; no message shows it.
qs::publish::PublisherConfig MqttConfig(const MqttOptions& options) {
    namespace pub = qs::publish;
    pub::PublisherConfig config;
    const std::string shown = pub::RedactMqttUrl(options.url);
    if (const std::string fault = pub::ParseMqttUrl(options.url, &config.target); !fault.empty()) {
        throw cli::UsageError("--mqtt", shown, fault);
    }
    if (!options.caFile.empty()) {
        if (!config.target.tls) {
            throw cli::UsageError("--mqtt-ca", options.caFile, "needs an mqtts:// --mqtt URL");
        }
        if (::access(options.caFile.c_str(), R_OK) != 0) {
            throw cli::UsageError("--mqtt-ca", options.caFile, std::strerror(errno));
        }
        config.caFile = options.caFile;
    }
    if (!options.passwordFile.empty()) {
        if (config.target.password) {
            throw cli::UsageError("--mqtt-password-file", options.passwordFile,
                                  "the --mqtt URL holds a password already");
        }
        std::ifstream in(options.passwordFile);
        std::string password;
        if (!in || !std::getline(in, password)) {
            throw cli::UsageError("--mqtt-password-file", options.passwordFile, "cannot be read");
        }
        if (!password.empty() && password.back() == '\r') password.pop_back();
        config.target.password = password;
    } else if (!config.target.password) {
        if (const char* password = std::getenv("QUORVEL_MQTT_PASSWORD")) {
            config.target.password = std::string(password);
        }
    }
    if (config.target.password && config.target.user.empty()) {
        throw cli::UsageError("--mqtt", shown, "a password needs a user name (mqtt://USER@HOST)");
    }
    config.interval = std::chrono::milliseconds(static_cast<std::int64_t>(
        NumberOption("--mqtt-interval", options.interval, 0.05, 3600, false) * 1000));
    if (options.discovery != "off") {
        if (options.discovery.empty() ||
            options.discovery.find_first_of("+#") != std::string::npos ||
            options.discovery.front() == '/' || options.discovery.back() == '/') {
            throw cli::UsageError("--mqtt-discovery", options.discovery,
                                  "must be off or a topic prefix without '+', '#' or an empty "
                                  "level");
        }
        config.discoveryPrefix = options.discovery;
    }
    return config;
}
#endif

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

// How the stored rows went, in the last lines of the log. The file is named when the rows
// went to another one than --db named (its file was replaced while the server ran).
void LogOutcome(const qs::WriteOutcome& outcome) {
    const std::string pruned =
        outcome.pruned > 0 ? "; deleted " + std::to_string(outcome.pruned) + " old ones" : "";
    const std::string in = outcome.database.empty() ? "" : " in " + outcome.database;
    const std::string packed =
        outcome.packed > 0 ? "; packed " + std::to_string(outcome.packed) + " into chunks" : "";
    qs::LogLine("stored " + std::to_string(outcome.stored) + " messages" + in + pruned + packed +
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

// The spill files of earlier runs beside the database (or in --spill-dir), each named with the
// command that stores its messages.
void NameSpillFiles(const std::string& prefix, const std::string& db) {
    for (const std::string& file : qs::SpillFilesOf(prefix)) {
        std::ifstream in(file, std::ios::binary);
        const auto lines =
            std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
        qs::LogLine("spill file " + file + " holds " + std::to_string(lines) +
                    " messages not stored; store them with: quorvel-server import --db " + db +
                    " " + file);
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

#ifdef QUORVEL_WEB
// The web view for --http (not off), bound at once; null when off.
std::unique_ptr<qs::web::WebView> MakeWebView(const WebOptions& web, const std::string& db,
                                              const qs::DeviceNames& names, qs::Metrics& metrics) {
    if (web.http == "off") return nullptr;
    qs::web::WebConfig webConfig;
    webConfig.listen = *qs::ParseListen(web.http);
    webConfig.database = db;
    webConfig.names = names;
    if (!web.usersFile.empty()) webConfig.users = qs::ReadUsers(web.usersFile);
    if (web.tls.size() == 2) {
        webConfig.tlsCertificate = web.tls[0];
        webConfig.tlsKey = web.tls[1];
    }
    if (!webConfig.listen.address().is_loopback() && web.usersFile.empty() && web.tls.empty()) {
        qs::LogLine("warning: the web view on " + web.http +
                    " is not on a loopback address and has neither --http-users nor --http-tls: "
                    "anyone who can reach the port can read every device");
    }
    webConfig.dygraphsDir = web.dygraphsDir;
    return std::make_unique<qs::web::WebView>(webConfig, metrics);
}
#endif

// --threads N: N reader processes on one port, this process the database's writer and the
// web view's server.
// What the first log line says of --mqtt ("" without it).
std::string MqttText(const std::string& describe) {
    return describe.empty() ? "" : ", publishing to " + describe;
}

#ifdef QUORVEL_MQTT
using Publisher = qs::publish::MqttPublisher;
#else
// A build without libmosquitto has no publisher.
struct Publisher {
    void Start() {}
    void Stop() {}
};
#endif

int RunReaders(std::size_t readers, qs::ServerConfig config, const std::string& db,
               const WebOptions& web, rlim_t descriptors, Publisher* publisher,
               const std::string& mqttText) {
    try {
        const std::size_t total = config.maxConnections;
        const qs::WriteQueueOptions writes = config.writes;
        // Each reader its share of the connections and of the queue.
        config.maxConnections = (total + readers - 1) / readers;
        config.writes.capacityRows = (writes.capacityRows + readers - 1) / readers;
        qs::Metrics metrics;
        std::string webText = "web view off" + web.offReason;
        std::vector<int> mine;  // descriptors of this process that the readers close
        qs::ObserverList observers;
#ifdef QUORVEL_WEB
        // Bound before the database is opened, as the port of the connections.
        const std::unique_ptr<qs::web::WebView> webView =
            MakeWebView(web, db, config.names, metrics);
        if (webView) {
            webText = "web view on " + std::string(web.tls.empty() ? "http" : "https") + "://" +
                      webView->Address() + "/";
            mine.push_back(webView->ListeningSocket());
            observers.Add(webView.get());
        }
#endif
#ifdef QUORVEL_MQTT
        observers.Add(publisher);
#endif
        qs::ServerObserver* observer = observers.Empty() ? nullptr : observers.Single();
        // Bind first: a port that is taken must not leave a new database file behind.
        asio::ip::tcp::endpoint bound;
        const std::vector<int> listening = qs::ListenOn(config.listen, readers, &bound);
        config.listen = bound;
        std::unique_ptr<qs::MessageStore> store;
        try {
            // Only the writer thread uses it once the readers run.
            store = qs::OpenStore(db, qs::MessageStore::Mode::kWrite, true);
        } catch (...) {
            for (const int fd : listening) ::close(fd);
            throw;
        }
        qs::ReaderPool pool(listening, config, store->Describe(), observer != nullptr, mine);
#ifdef QUORVEL_WEB
        // Its threads only now that the readers are forked.
        if (webView) webView->Start();
#endif
        std::string pids;
        for (const pid_t pid : pool.Pids()) pids += (pids.empty() ? "" : " ") + std::to_string(pid);
        std::string line = "listening on " + qs::EndpointText(bound) + ", " + webText + mqttText +
                           ", database " + store->Describe() + ", allowing " +
                           RangesText(config.allow, "every peer");
        if (config.proxyProtocol) {
            line += ", PROXY protocol headers from " + RangesText(config.proxyFrom, "any peer");
        }
        qs::LogLine(line + "; at most " + std::to_string(total) + " connections in " +
                    std::to_string(readers) + " reader processes (pids " + pids + "), " +
                    std::to_string(config.maxConnections) + " each (descriptor limit " +
                    std::to_string(descriptors) + "), " + std::to_string(config.maxPerAddress) +
                    " per address in each");
        NameSpillFiles(writes.spillPrefix, store->Describe());
        if (publisher) publisher->Start();
        const qs::PoolOutcome outcome =
            pool.Run(*store, writes, config.quiet, config.names, observer, &metrics);
        if (publisher) publisher->Stop();
#ifdef QUORVEL_WEB
        if (webView) webView->Stop();
#endif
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
              const ProxyOptions& proxy, WebOptions web, const MqttOptions& mqtt) {
    qs::ServerConfig config;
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
    std::string mqttText;
#ifdef QUORVEL_MQTT
    std::optional<qs::publish::PublisherConfig> mqttConfig;
    if (!mqtt.url.empty()) {
        mqttConfig = MqttConfig(mqtt);
        mqttConfig->names = config.names;
        mqttConfig->calibrations = config.calibrations;
        mqttText = MqttText(mqttConfig->target.Describe());
    }
    const auto makePublisher = [&](qs::Metrics* metrics) -> std::unique_ptr<Publisher> {
        if (!mqttConfig) return nullptr;
        mqttConfig->metrics = metrics;
        return std::make_unique<Publisher>(std::move(*mqttConfig));
    };
#else
    (void)mqtt;
    const auto makePublisher = [](qs::Metrics*) { return std::unique_ptr<Publisher>(); };
#endif
    // The server never writes to peers; a broken pipe must not end it.
    std::signal(SIGPIPE, SIG_IGN);
    if (readers > 1) {
        std::unique_ptr<Publisher> publisher;
        try {
            publisher = makePublisher(nullptr);
        } catch (const std::exception& e) {
            qs::LogLine(std::string("error: ") + e.what());
            return 1;
        }
        return RunReaders(readers, std::move(config), db, web, descriptors, publisher.get(),
                          mqttText);
    }
    try {
        qs::Metrics metrics;
        config.metrics = &metrics;
        const std::unique_ptr<Publisher> publisher = makePublisher(&metrics);
        qs::ObserverList observers;
        asio::io_context io;
        // Bind first: a port that is taken must not leave a new database file behind.
        std::string webText = "web view off" + web.offReason;
#ifdef QUORVEL_WEB
        std::unique_ptr<qs::web::WebView> webView = MakeWebView(web, db, config.names, metrics);
        if (webView) {
            observers.Add(webView.get());
            webText = "web view on " + std::string(web.tls.empty() ? "http" : "https") + "://" +
                      webView->Address() + "/";
        }
#endif
#ifdef QUORVEL_MQTT
        observers.Add(publisher.get());
#endif
        if (!observers.Empty()) config.observer = observers.Single();
        qs::Server server(io, config);
        // Only the server's writer thread uses it (the web view opens its own connection).
        const std::unique_ptr<qs::MessageStore> store =
            qs::OpenStore(db, qs::MessageStore::Mode::kWrite, true);
        server.Start(*store);
#ifdef QUORVEL_WEB
        if (webView) webView->Start();
#endif
        std::string line = "listening on " + qs::EndpointText(server.LocalEndpoint()) + ", " +
                           webText + mqttText + ", database " + store->Describe() + ", allowing " +
                           RangesText(config.allow, "every peer");
        if (config.proxyProtocol) {
            line += ", PROXY protocol headers from " + RangesText(config.proxyFrom, "any peer");
        }
        qs::LogLine(line + "; at most " + std::to_string(config.maxConnections) +
                    " connections (descriptor limit " + std::to_string(descriptors) + "), " +
                    std::to_string(config.maxPerAddress) + " per address");
        NameSpillFiles(config.writes.spillPrefix, store->Describe());
        if (publisher) publisher->Start();
        io.run();
#ifdef QUORVEL_WEB
        if (webView) webView->Stop();
#endif
        if (publisher) publisher->Stop();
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
    qs::KeepNoSqliteMemoryStatistics();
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
    app.add_option("--http-users", web.usersFile,
                   "HTTP Basic authentication for the web view against a file of USER:HASH lines "
                   "(yescrypt or bcrypt; quorvel-server passwd USER makes one)")
        ->type_name("FILE");
    app.add_option("--http-tls", web.tls,
                   "Serve the web view as HTTPS with this certificate (chain) and key, PEM files")
        ->expected(2)
        ->type_name("CERT KEY");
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

    MqttOptions mqtt;
#ifdef QUORVEL_MQTT
    app.add_option("--mqtt", mqtt.url,
                   "Publish the latest readings, counts, clock offsets and each device's status, "
                   "retained, to this MQTT broker, with Home Assistant discovery (PREFIX defaults "
                   "to quorvel; mqtts:// for TLS). A password is better given by "
                   "--mqtt-password-file or QUORVEL_MQTT_PASSWORD")
        ->type_name("mqtt[s]://[USER[:PASSWORD]@]HOST[:PORT][/PREFIX]");
    app.add_option("--mqtt-ca", mqtt.caFile,
                   "With mqtts://: the CA certificate (PEM) that signed the broker's (default: "
                   "the system's CAs)")
        ->type_name("FILE");
    app.add_option("--mqtt-password-file", mqtt.passwordFile,
                   "The broker's password: the first line of FILE")
        ->type_name("FILE");
    app.add_option("--mqtt-interval", mqtt.interval,
                   "Seconds between two messages of one reading or clock offset topic (counts "
                   "and status go at every change)")
        ->capture_default_str()
        ->type_name("SECONDS");
    app.add_option("--mqtt-discovery", mqtt.discovery,
                   "Topic prefix of the Home Assistant discovery messages, or off")
        ->capture_default_str()
        ->type_name("PREFIX|off");
#endif

    cli::ExportOptions exportOptions;
    CLI::App* exportCommand = cli::AddExportCommand(app, exportOptions);
    cli::SummaryOptions summaryOptions;
    CLI::App* summaryCommand = cli::AddSummaryCommand(app, summaryOptions);
    cli::PruneOptions pruneOptions;
    CLI::App* pruneCommand = cli::AddPruneCommand(app, pruneOptions);
    cli::ImportOptions importOptions;
    CLI::App* importCommand = cli::AddImportCommand(app, importOptions);
    cli::PasswdOptions passwdOptions;
    CLI::App* passwdCommand = cli::AddPasswdCommand(app, passwdOptions);
    cli::PackOptions packOptions;
    CLI::App* packCommand = cli::AddPackCommand(app, packOptions);

    cli::ConfigFile::Add(app);
    cli::ConfigFile configFile;
    try {
        configFile.Check(app, argc, argv);
        app.parse(argc, argv);
    } catch (const cli::UsageError& error) {
        return cli::ExitForUsageError(error);
    } catch (const CLI::ParseError& error) {
        // A value from the file is named by its file, line and key.
        const std::string located = configFile.Locate(error.what());
        if (error.get_exit_code() != 0 && located != error.what()) {
            return cli::ExitForUsageText(located);
        }
        return cli::ExitForParseError(app, error);
    }
    try {
        if (exportCommand->parsed()) return cli::RunExport(exportOptions);
        if (summaryCommand->parsed()) return cli::RunSummary(summaryOptions);
        if (pruneCommand->parsed()) return cli::RunPrune(pruneOptions);
        if (importCommand->parsed()) return cli::RunImport(importOptions);
        if (passwdCommand->parsed()) return cli::RunPasswd(passwdOptions);
        if (packCommand->parsed()) return cli::RunPack(packOptions);
        web.httpGiven = httpOption->count() > 0;
        return RunServer(listen, db, allow, names, calibrations, quiet, storage, connections, proxy,
                         web, mqtt);
    } catch (const cli::UsageError& error) {
        return cli::ExitForUsageText(configFile.Locate(error.what()));
    }
}
