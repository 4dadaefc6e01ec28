// quorvel-load: simulated Quorvel clients against a data server, and what the
// server made of them.
#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>

#include "Run.h"

namespace ql = quorvel::load;

namespace {

// The buffer bounds the text to 63 characters and a NUL, so an extremely large value is cut short
// instead of written past the end. Fixed(12.34, 1) gives "12.3".
std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A count of 0 is what marks the three figures as meaningless, so it is tested first; otherwise a
// run without samples would read as delays of 0.0 ms.
std::string SpreadText(const ql::Spread& s) {
    if (s.count == 0) return "n/a";
    return Fixed(s.median, 1) + " / " + Fixed(s.p99, 1) + " / " + Fixed(s.max, 1);
}

// A share of 1.0 stands for one full core, so 0.256 prints as "25.6" and a server busy on two
// cores prints as "200.0". An empty share means not measured and must not look like 0.0.
std::string Percent(const std::optional<double>& share) {
    return share ? Fixed(*share * 100, 1) : std::string("n/a");
}

// The inOrder flag carries meaning only once stored rows were compared, so orderChecked decides
// first. A run that was counted by the sink alone has no rows to compare and prints "n/a".
std::string OrderText(const ql::RunResult& r) {
    if (!r.orderChecked) return "n/a";
    return r.inOrder ? "yes" : "no (" + std::to_string(r.connectionsOutOfOrder) + " connections)";
}

// "name" padded to the column of the figures.
std::string Label(const std::string& name) {
    // A name of 21 characters or more still gets one blank, so that it cannot run into its figure.
    // "connect->greeting" has 17 characters and gets 4.
    return name + std::string(name.size() < 21 ? 21 - name.size() : 1, ' ');
}

// Two separate flags guard the figures: stored and lost need r.checked, while order and other rows
// need r.orderChecked. Run sets just the first when the sink did the counting, so such a block
// shows totals next to "n/a" for the order.
void PrintBlock(const ql::RunConfig& config, const ql::RunResult& r) {
    const std::string target = config.sinkProcesses > 0 ? "sink" : "server";
    std::cout << Label("clients") << r.clients << " ("
              << (config.maxRate ? "rate max" : "real cadence") << ", " << r.processes
              << " processes x " << r.threads << " threads)\n"
              << Label("connections") << r.opened << " opened of " << r.connections << ", "
              << r.failed << " failed"
              << (r.firstFault.empty() ? "" : " (first: " + r.firstFault + ")") << "\n"
              << Label("connecting") << Fixed(r.rampSeconds, 1) << " s, then sending "
              << Fixed(r.steadySeconds, 1) << " s with every connection settled\n"
              << Label("messages sent") << r.sent << "\n"
              << Label("stored") << (r.checked ? std::to_string(r.stored) : "n/a")
              << (config.sinkProcesses > 0 ? " (counted by the sink)" : "") << "\n"
              << Label("lost") << (r.checked ? std::to_string(r.lost) : "n/a") << "\n"
              << Label("order kept") << OrderText(r) << "\n"
              << Label("other rows") << (r.orderChecked ? std::to_string(r.foreignRows) : "n/a")
              << "\n"
              << Label(target + " CPU") << Percent(r.serverCpu)
              << " % of one core while sending (whole run " << Percent(r.serverCpuWhole) << " %)\n"
              << Label(target + " peak RSS")
              << (r.serverPeakMb ? Fixed(*r.serverPeakMb, 1) + " MB" : "n/a") << "\n"
              << Label(target + " stop") << Fixed(r.stopSeconds, 2) << " s from SIGTERM to exit"
              << (r.serverExit ? ", status " + std::to_string(*r.serverExit) : "") << "\n"
              << Label("connect->greeting") << SpreadText(r.toGreeted)
              << " ms (median / p99 / max; connect done to the greeting's received_at)\n"
              << Label("send->received_at") << SpreadText(r.toReceived)
              << " ms (median / p99 / max)\n"
              << Label("send->visible") << SpreadText(r.toVisible)
              << " ms (median / p99 / max; read every " << config.pollMs << " ms)\n"
              << Label("generator CPU") << Fixed(r.generatorCpu * 100, 1)
              << " % of one core while sending\n"
              << Label("checker CPU") << Fixed(r.checkerCpu * 100, 1)
              << " % of one core (this process, reading the database)\n";
}

// These fourteen columns and their alignment row must stay in step with the order in which
// PrintRow writes its cells; nothing else ties the two together. The last line has no newline
// because the caller adds it.
const char* kHeader =
    "| clients | connections open | sent | stored | lost | order kept | server CPU, % of a core | "
    "per 1,000 clients | peak RSS, MB | send→received_at, ms (median/p99/max) | "
    "send→visible, ms (median/p99/max) | connect→greeting received_at, ms (median/p99/max) | "
    "stop, s | generator CPU, % |\n"
    "|---:|---:|---:|---:|---:|:---:|---:|---:|---:|---:|---:|---:|---:|---:|";

void PrintRow(const ql::RunResult& r) {
    // CPU scaled to a thousand clients makes runs of different sizes comparable: a share of 0.3
    // with 2,000 clients gives 0.3 * 100 * 1000 / 2000 = 15.0. The test for clients keeps the
    // division away from zero.
    const std::string perThousand =
        r.serverCpu && r.clients > 0 ? Fixed(*r.serverCpu * 100 * 1000 / r.clients, 1) : "n/a";
    // The total appears only when something failed, so a plain number in this cell means that all
    // connections opened.
    const std::string connections =
        r.failed == 0 ? std::to_string(r.opened)
                      : std::to_string(r.opened) + " of " + std::to_string(r.connections);
    std::cout << "| " << r.clients << " | " << connections << " | " << r.sent << " | "
              << (r.checked ? std::to_string(r.stored) : "n/a") << " | "
              << (r.checked ? std::to_string(r.lost) : "n/a") << " | " << OrderText(r) << " | "
              << Percent(r.serverCpu) << " | " << perThousand << " | "
              << (r.serverPeakMb ? Fixed(*r.serverPeakMb, 0) : "n/a") << " | "
              << SpreadText(r.toReceived) << " | " << SpreadText(r.toVisible) << " | "
              << SpreadText(r.toGreeted) << " | " << Fixed(r.stopSeconds, 1) << " | "
              << Fixed(r.generatorCpu * 100, 1) << " |\n";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "quorvel-load: simulated Quorvel clients (three connections each) against a data server; "
        "at the end it stops the server and checks what it stored."};
    ql::RunConfig config;
    std::string rate = "real";
    std::string firstAddress = "127.1.0.1";
    bool markdown = false, header = false, check = false;
    app.add_option("--clients", config.clients, "Simulated clients")->capture_default_str();
    app.add_option("--target", config.targets,
                   "Server address, IPv4 ADDR:PORT (repeatable; clients spread over them)");
    app.add_option("--spawn", config.spawn,
                   "Start a server with this shell command (repeatable); {port} in it becomes a "
                   "free loopback port, which is then a target");
    app.add_option("--server-pid", config.serverPids,
                   "A running server to measure and stop at the end (repeatable)")
        ->check(CLI::Range(1, std::numeric_limits<int>::max()));
    app.add_option("--sink", config.sinkProcesses,
                   "Instead of a server: this many built-in sink processes sharing one port");
    app.add_option("--db", config.dbs,
                   "A server's SQLite database, read while it runs (repeatable: one per server)");
    app.add_option("--seconds", config.seconds, "Seconds of sending after every connection is open")
        ->capture_default_str();
    app.add_option("--rate", rate, "real (the client's cadence) or max (as fast as possible)")
        ->check(CLI::IsMember({"real", "max"}))
        ->capture_default_str();
    app.add_option("--connect-rate", config.connectRate, "New connections per second, at most")
        ->capture_default_str();
    app.add_option("--processes", config.processes,
                   "Worker processes (default: one per 5000 clients)");
    app.add_option("--threads", config.threads, "Threads (epoll loops) per worker process")
        ->capture_default_str();
    app.add_option("--first-address", firstAddress,
                   "Source address of the first client; client i uses the i-th after it")
        ->capture_default_str();
    app.add_option("--settle-ms", config.settleMs,
                   "Wait after the last byte is acknowledged, before SIGTERM")
        ->capture_default_str();
    app.add_option("--poll-ms", config.pollMs, "Read the database this often")
        ->capture_default_str();
    app.add_option("--count-period-ms", config.count0PeriodMs,
                   "Real cadence: channel 0 sends a count this often")
        ->capture_default_str();
    app.add_flag("--markdown", markdown, "Print one markdown table row instead of the block");
    app.add_flag("--markdown-header", header, "Print the table's header and exit");
    app.add_flag("--check", check,
                 "Exit status 1 unless every connection opened, nothing was lost and order held");
    app.set_version_flag("--version", std::string("quorvel-load ") + QUORVEL_VERSION);
    app.failure_message([](const CLI::App*, const CLI::Error& error) {
        return std::string("quorvel-load: ") + error.what() +
               "\nusage: quorvel-load [OPTIONS]; run with --help for more information.\n";
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help and --version end with 0 (CLI11 prints them); anything else it
        // reports with its hint is a usage error.
        return app.exit(error) == 0 ? 0 : 2;
    }

    if (header) {
        std::cout << kHeader << "\n";
        return 0;
    }
    config.maxRate = rate == "max";
    in_addr first{};
    if (inet_pton(AF_INET, firstAddress.c_str(), &first) != 1) {
        std::cerr << "quorvel-load: --first-address is not an IPv4 address\n";
        return 2;
    }
    config.firstAddress = ntohl(first.s_addr);
    if (config.clients == 0 || config.threads < 1 || config.connectRate <= 0 || config.pollMs < 1) {
        std::cerr << "quorvel-load: --clients, --threads, --connect-rate and --poll-ms must be "
                     "positive\n";
        return 2;
    }
    try {
        const ql::RunResult result = ql::Run(config);
        if (markdown) {
            PrintRow(result);
        } else {
            PrintBlock(config, result);
        }
        if (check) {
            const bool good = result.failed == 0 && result.checked && result.lost == 0 &&
                              result.sent > 0 && (!result.orderChecked || result.inOrder) &&
                              result.foreignRows == 0;
            if (!good) std::cerr << "quorvel-load: check failed\n";
            return good ? 0 : 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "quorvel-load: " << e.what() << "\n";
        return 1;
    }
}
