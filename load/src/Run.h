// One measured run: start the target, run the worker processes, stop the
// target, check what it stored.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::load {

struct RunConfig {
    std::uint32_t clients = 10;
    std::vector<std::string> targets;  // HOST:PORT, IPv4
    // Shell commands, each starting one server; "{port}" in one becomes a free
    // loopback port, which is then a target.
    std::vector<std::string> spawn;
    std::vector<pid_t> serverPids;  // running servers to measure and stop

    int sinkProcesses = 0;         // > 0: the built-in sink instead of a server
    std::vector<std::string> dbs;  // the servers' SQLite databases
    double seconds = 10;           // of sending once every connection is open
    bool maxRate = false;
    double connectRate = 5000;                // connections per second, all processes together
    int processes = 0;                        // 0: one per 5000 clients
    int threads = 2;                          // per process
    std::uint32_t firstAddress = 0x7f010001;  // 127.1.0.1
    int settleMs = 1000;
    int pollMs = 100;
    int count0PeriodMs = 10000;
};

// Median, 99th percentile and maximum, in milliseconds; count 0 when nothing was measured.
struct Spread {
    std::uint64_t count = 0;
    double median = 0, p99 = 0, max = 0;
};

struct RunResult {
    std::uint32_t clients = 0;
    std::uint64_t connections = 0, opened = 0, failed = 0;
    std::string firstFault;  // of the first connection that failed or ended early
    std::uint64_t sent = 0, stored = 0, lost = 0;
    bool checked = false;       // stored comes from the database (or the sink's count)
    bool orderChecked = false;  // from the database, per connection
    bool inOrder = true;
    std::uint64_t connectionsOutOfOrder = 0;
    std::uint64_t foreignRows = 0;         // rows no simulated client sent (other peers, faults)
    double rampSeconds = 0;                // until every connection was open (or had failed)
    double steadySeconds = 0;              // sending with every connection open
    double stopSeconds = 0;                // SIGTERM to exit of the server
    std::optional<double> serverCpu;       // share of one core during the steady window
    std::optional<double> serverCpuWhole;  // whole run, from start to exit
    std::optional<double> serverPeakMb;
    std::optional<int> serverExit;  // exit status, when it was our child
    double generatorCpu = 0;        // share of one core during the steady window
    double checkerCpu = 0;          // this process (reading the database), whole run
    int processes = 0, threads = 0;
    Spread toGreeted;   // connect done -> the greeting's received_at
    Spread toReceived;  // send -> received_at
    Spread toVisible;   // send -> first poll that saw the row
};

// Throws std::runtime_error when the run cannot be made.
RunResult Run(const RunConfig& config);

}  // namespace quorvel::load
