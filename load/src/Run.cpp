/*
 * Drives a load run from one parent process that forks the sinks, servers and generator workers
 * and talks to the workers through pipes. Once the targets answer, it waits for the workers to
 * connect, measures CPU over a steady window, has the workers finish, then sends the servers
 * SIGTERM. Meanwhile the pump lambda collects worker bytes and polls the databases into one
 * OrderChecker. At the end the decoded reports are judged against what the checker or the sinks
 * counted. The order matters: /proc figures must be taken while processes live, and the last
 * database read must follow the servers' exit.
 */
#include "Run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include "Checker.h"
#include "Generator.h"
#include "ProcStat.h"
#include "Sink.h"
#include "StoredRows.h"

namespace quorvel::load {

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot bend a time limit or a measured
// duration.
double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Wall time is needed here because these instants are compared with times that other processes
// took, such as received_at.
std::int64_t WallUs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double Seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

// Lifts the soft limit to the hard one, which needs no privilege. Processes forked later inherit
// it. A failure is ignored and the old limit stays.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Splits at the last colon. A port that is no number becomes -1, so it ends in the same error as
// one outside 1 to 65535. Host names are refused, since inet_pton takes numeric addresses only.
sockaddr_in ParseTarget(const std::string& text) {
    const auto colon = text.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    int port = -1;
    if (colon != std::string::npos) {
        try {
            port = std::stoi(text.substr(colon + 1));
        } catch (const std::exception&) {
            port = -1;
        }
    }
    if (colon == std::string::npos || port < 1 || port > 65535 ||
        inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) {
        throw std::runtime_error("not an IPv4 ADDR:PORT: " + text);
    }
    address.sin_port = htons(std::uint16_t(port));
    return address;
}

// A free loopback port, held by the returned socket until the caller closes it,
// so that the next call cannot get the same one.
std::uint16_t FreePort(int& fd) {
    // sin_port stays 0 below, which lets the kernel choose the port at bind; getsockname then
    // tells which one it was.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof local;
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
    }
    return ntohs(local.sin_port);
}

// Makes a real connection and closes it at once, so the target sees one extra, silent client for
// each successful try.
bool Reachable(const sockaddr_in& target) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok =
        fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// A process we started, reaped with its resource usage.
struct Child {
    pid_t pid = -1;
    bool ours = true;
    bool ended = false;
    int status = 0;
    rusage usage{};
    // Set when the Child is built, which Run does right after fork, so it stands for the start of
    // the process.
    Clock::time_point started = Clock::now();
    Clock::time_point endedAt;
    std::optional<ProcSample> first, last;  // for a process that is not ours

    // Tells whether the process has ended, and remembers it: a reaped pid must not be waited for
    // again. For our own child the first true result also fills status and usage. For another
    // process each call while it runs refreshes last, so the figures are as recent as the latest
    // call.
    bool Poll() {
        if (ended) return true;
        if (ours) {
            // WNOHANG makes wait4 return 0 while the child still runs, so this call does not
            // block.
            if (wait4(pid, &status, WNOHANG, &usage) == pid) {
                ended = true;
                endedAt = Clock::now();
            }
        } else {
            const auto sample = SampleProcess(pid);
            // Only a parent can wait for a process, so for a foreign one a missing /proc entry or
            // the zombie state counts as its end.
            if (!sample || sample->state == 'Z') {
                ended = true;
                endedAt = Clock::now();
            } else {
                if (!first) first = sample;
                last = sample;
            }
        }
        return ended;
    }
};

// Sums CPU since each process started, so a rate needs the difference of two calls. A process that
// is gone adds nothing.
double CpuOf(const std::vector<Child>& children) {
    double total = 0;
    for (const Child& c : children) {
        if (auto sample = SampleProcess(c.pid)) total += sample->cpuSeconds;
    }
    return total;
}

// A server with its reader processes: CPU seconds, and the sum of their peak RSS in KiB.
std::pair<double, double> TreesOf(const std::vector<Child>& servers) {
    double cpu = 0, peakKb = 0;
    for (const Child& c : servers) {
        if (auto sample = SampleProcessTree(c.pid)) {
            cpu += sample->cpuSeconds;
            peakKb += double(sample->peakRssKb);
        }
    }
    return {cpu, peakKb};
}

// Turns microseconds into milliseconds and reorders the vector it is given. An empty one leaves
// all figures at 0.
Spread SpreadOf(std::vector<std::int64_t>& us) {
    Spread s;
    s.count = us.size();
    if (us.empty()) return s;
    auto at = [&](double share) {
        // The index is rounded down: for 5 values the median is index 2 (from 2.5) and the 99th
        // percentile index 4 (from 4.95). The min keeps a share near 1 inside the vector.
        const auto index = std::min(us.size() - 1, std::size_t(share * double(us.size())));
        std::nth_element(us.begin(), us.begin() + std::ptrdiff_t(index), us.end());
        return double(us[index]) / 1000.0;
    };
    s.median = at(0.5);
    s.p99 = at(0.99);
    s.max = double(*std::max_element(us.begin(), us.end())) / 1000.0;
    return s;
}

bool SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Runs its function when it goes out of scope.
struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
};

// A worker process and its two pipes.
struct Worker {
    Child process;
    int control = -1;  // we write
    int report = -1;   // we read
    // The first byte says that connecting is over; the encoded connection reports follow it.
    std::string bytes;
    bool atEnd = false;
};

}  // namespace

RunResult Run(const RunConfig& config) {
    // With SIGPIPE ignored, writing to a worker that has died gives an error that Run can report,
    // instead of killing this process. Forked children inherit the setting, and it survives exec.
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    RunResult result;
    result.clients = config.clients;
    const std::int64_t originUs = WallUs();
    // Channel 1 starts at the run's own time, so its instants look current.
    const std::int64_t startSeconds = originUs / 1000000;
    std::vector<std::string> targets = config.targets;

    std::vector<Child> servers;
    std::vector<Worker> workers;
    std::vector<int> sinkResults;
    // A run that fails half-way takes down what it started, and nothing else.
    const AtExit takeDown{[&] {
        // This guard is declared after servers and workers, so it is destroyed before them and its
        // references stay valid. After a complete run the children are marked ended and nothing is
        // killed. Servers given by pid are left running.
        for (Child& s : servers) {
            if (s.ours && s.pid > 0 && !s.ended) {
                kill(s.pid, SIGKILL);
                waitpid(s.pid, nullptr, 0);
            }
        }
        for (Worker& w : workers) {
            // pid -1 would be every process: only those really forked.
            if (w.process.pid > 0 && !w.process.ended) {
                kill(w.process.pid, SIGKILL);
                waitpid(w.process.pid, nullptr, 0);
            }
        }
    }};
    if (config.sinkProcesses > 0) {
        std::vector<int> sockets;
        // The first socket gets a free port from the kernel; the others then bind to that same
        // port, so that all sink processes share it.
        sockets.push_back(SinkSocket("127.0.0.1", 0));
        if (sockets[0] < 0) throw std::runtime_error("cannot listen for the sink");
        const std::uint16_t port = LocalPort(sockets[0]);
        for (int k = 1; k < config.sinkProcesses; ++k) {
            sockets.push_back(SinkSocket("127.0.0.1", port));
            if (sockets.back() < 0) throw std::runtime_error("cannot listen for the sink");
        }
        // The sink becomes the target only when none was configured.
        if (targets.empty()) targets.push_back("127.0.0.1:" + std::to_string(port));
        for (std::size_t k = 0; k < sockets.size(); ++k) {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            const pid_t pid = fork();
            if (pid == 0) {
                // Blocked before RunSink starts, so a SIGTERM that comes early stays pending
                // instead of ending the process without its count.
                sigprocmask(SIG_BLOCK, &term, nullptr);
                for (std::size_t j = 0; j < sockets.size(); ++j) {
                    // Every sink inherits all the listening sockets and must keep just its own. A
                    // copy left open here would keep another sink's socket listening after that
                    // sink has gone.
                    if (j != k) close(sockets[j]);
                }
                for (const int fd : sinkResults) close(fd);
                close(fds[0]);
                // _exit leaves without running the exit handlers or flushing the stdio buffers
                // copied from the parent.
                _exit(RunSink(sockets[k], fds[1]));
            }
            // The parent must drop its write end, or reading the result of a sink that died
            // without writing would never see the end of the pipe.
            close(fds[1]);
            if (pid < 0) throw std::runtime_error("fork failed");
            Child child;
            child.pid = pid;
            servers.push_back(child);
            sinkResults.push_back(fds[0]);
        }
        for (const int fd : sockets) close(fd);
    }
    std::vector<std::string> commands = config.spawn;
    std::vector<int> heldPorts;
    for (std::string& command : commands) {
        // A command without the placeholder runs as it stands and adds no target, so its address
        // has to come from the configured targets.
        if (command.find("{port}") == std::string::npos) continue;
        heldPorts.push_back(-1);
        const std::string port = std::to_string(FreePort(heldPorts.back()));
        // All placeholders in one command get the same port. The 6 is the length of "{port}".
        for (auto at = command.find("{port}"); at != std::string::npos;
             at = command.find("{port}")) {
            command.replace(at, 6, port);
        }
        targets.push_back("127.0.0.1:" + port);
    }
    // Held until all ports are chosen, so no two commands share one, and freed before the servers
    // start, because they must bind to them.
    for (const int fd : heldPorts) close(fd);
    for (const std::string& command : commands) {
        // exec replaces the shell with the server, so the pid we keep, signal and measure is the
        // server's own and not that of a shell above it.
        const std::string line = "exec " + command;
        const pid_t pid = fork();
        if (pid == 0) {
            for (const int fd : sinkResults) close(fd);
            execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            // Reached only when the shell itself could not be started; 127 is the shell's
            // customary status for a command not found.
            _exit(127);
        }
        if (pid < 0) throw std::runtime_error("fork failed");
        Child child;
        child.pid = pid;
        servers.push_back(child);
    }
    for (const pid_t pid : config.serverPids) {
        Child child;
        child.pid = pid;
        child.ours = false;
        servers.push_back(child);
    }
    if (targets.empty()) throw std::runtime_error("no target: give --target, --spawn or --sink");
    GeneratorConfig generator;
    for (const std::string& text : targets) generator.targets.push_back(ParseTarget(text));

    // The target must answer before any client starts.
    const auto reachStart = Clock::now();
    for (const sockaddr_in& target : generator.targets) {
        // The 30 s are shared by all targets, since reachStart is set once. A server that ends
        // meanwhile stops the wait at once.
        while (!Reachable(target)) {
            for (Child& s : servers) {
                if (s.Poll()) {
                    throw std::runtime_error("the server ended before it took connections");
                }
            }
            if (Since(reachStart) > 30) {
                throw std::runtime_error("no answer from the target within 30 s");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    const int processes =
        config.processes > 0 ? config.processes : int(std::max(1u, (config.clients + 4999) / 5000));
    result.processes = processes;
    result.threads = config.threads;
    generator.firstAddress = config.firstAddress;
    generator.threads = config.threads;
    generator.maxRate = config.maxRate;
    // The configured rate is for the whole run, so each worker gets an equal part of it.
    generator.connectRate = config.connectRate / processes;
    generator.startSeconds = startSeconds;
    generator.originUs = originUs;
    generator.count0PeriodMs = config.count0PeriodMs;

    const auto runStart = Clock::now();
    for (Child& s : servers) s.Poll();  // the first sample of a server that is not ours
    workers.resize(static_cast<std::size_t>(processes));
    for (int p = 0; p < processes; ++p) {
        // Cuts the clients into adjoining ranges without gaps: 10 clients in 3 processes give 0 to
        // 3, 3 to 6 and 6 to 10, the end not included. The product is taken in 64 bits because it
        // can exceed 32.
        generator.clientBegin = std::uint32_t(std::uint64_t(config.clients) * p / processes);
        generator.clientEnd = std::uint32_t(std::uint64_t(config.clients) * (p + 1) / processes);
        int control[2], report[2];
        if (pipe2(control, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const pid_t pid = fork();
        if (pid == 0) {
            for (int q = 0; q < p; ++q) {
                // A later worker inherits the parent's ends of earlier pipes. If it kept a control
                // end, closing that end in the parent would not show the earlier worker an end of
                // file.
                close(workers[std::size_t(q)].control);
                close(workers[std::size_t(q)].report);
            }
            for (const int fd : sinkResults) close(fd);
            close(control[1]);
            close(report[0]);
            _exit(RunGenerator(generator, control[0], report[1]));
        }
        close(control[0]);
        // Without this the parent would itself hold the report pipe open, and atEnd would never be
        // reached.
        close(report[1]);
        if (pid < 0) throw std::runtime_error("fork failed");
        Worker& w = workers[std::size_t(p)];
        w.process.pid = pid;
        w.control = control[1];
        w.report = report[0];
        // The pump reads until nothing is left; on a blocking pipe that last read would stall the
        // whole run.
        SetNonBlocking(w.report);
    }

    // The checker gets the same start values as the generator, so both work from one time base.
    OrderChecker checker(startSeconds, originUs);
    std::vector<std::unique_ptr<RowSource>> rows(config.dbs.size());
    auto nextPoll = Clock::now();
    // Reads new rows from each database, at most once per pollMs unless forced. A source that
    // cannot be opened yet is tried again at the next poll; a forced call passes the error on.
    auto pollDb = [&](bool force) {
        if (config.dbs.empty() || (!force && Clock::now() < nextPoll)) return;
        nextPoll = Clock::now() + std::chrono::milliseconds(config.pollMs);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!rows[i]) {
                if (!IsPostgresUri(config.dbs[i]) && access(config.dbs[i].c_str(), R_OK) != 0) {
                    continue;
                }
                // The file (or the server) may come before its table: until the end, try again.
                try {
                    rows[i] = OpenStoredRows(config.dbs[i]);
                } catch (const std::runtime_error&) {
                    if (force) throw;
                    continue;
                }
            }
            // All rows of one read get this one time as the moment they became visible, so that
            // delay is no finer than the polling interval.
            rows[i]->ReadNew(checker, WallUs());
        }
    };
    // Reads what the workers have written; waits at most until the next poll of the database.
    auto pump = [&] {
        std::vector<pollfd> fds;
        for (Worker& w : workers) {
            if (!w.atEnd) fds.push_back({w.report, POLLIN, 0});
        }
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextPoll - Clock::now()).count();
        // A poll due in 80 ms gives a wait of 20 ms, an overdue one 1 ms. With no pipes left, poll
        // simply sleeps, so the loops around pump do not spin.
        poll(fds.data(), fds.size(), int(std::clamp<long long>(wait, 1, 20)));
        char buffer[1 << 16];
        for (Worker& w : workers) {
            while (!w.atEnd) {
                const ssize_t n = read(w.report, buffer, sizeof buffer);
                if (n > 0) {
                    w.bytes.append(buffer, std::size_t(n));
                } else if (n == 0) {
                    w.atEnd = true;
                } else {
                    // EAGAIN means the pipe is empty for now and EINTR that a signal came; both
                    // leave the worker for the next pump. Other errors count as the end.
                    if (errno != EAGAIN && errno != EINTR) w.atEnd = true;
                    break;
                }
            }
        }
        pollDb(false);
        for (Worker& w : workers) {
            if (w.process.Poll() && !w.atEnd) {
                throw std::runtime_error("a worker process ended early");
            }
        }
    };

    // Connecting: until every worker has every connection open or failed.
    const double rampLimit = double(config.clients) * 3 / config.connectRate + 60;
    // Waits for the first byte from each worker. The limit is three times the planned connecting
    // time plus a minute: 10000 clients at 5000 per second give 6 + 60 = 66 s.
    while (!std::all_of(workers.begin(), workers.end(),
                        [](const Worker& w) { return !w.bytes.empty(); })) {
        pump();
        if (Since(runStart) > rampLimit) throw std::runtime_error("connecting took too long");
    }
    result.rampSeconds = Since(runStart);
    std::vector<Child> workerProcesses;
    for (const Worker& w : workers) workerProcesses.push_back(w.process);

    const auto steadyStart = Clock::now();
    const double serverCpuA = TreesOf(servers).first;
    const double generatorCpuA = CpuOf(workerProcesses);
    while (Since(steadyStart) < config.seconds) pump();
    // Memory is taken here too, while the reader processes still exist; after the exit /proc no
    // longer shows them.
    const auto [serverCpuB, serverTreePeakKb] = TreesOf(servers);
    const double generatorCpuB = CpuOf(workerProcesses);
    result.steadySeconds = Since(steadyStart);
    // CPU seconds per elapsed second: going from 4 to 9 over 10 s gives 0.5, half a core. Several
    // busy cores give more than 1.
    if (!servers.empty()) result.serverCpu = (serverCpuB - serverCpuA) / result.steadySeconds;
    result.generatorCpu = (generatorCpuB - generatorCpuA) / result.steadySeconds;

    for (Worker& w : workers) {
        if (write(w.control, "S", 1) != 1) throw std::runtime_error("a worker is gone");
    }
    // Pumping goes on while the reports are written, because a worker blocks once its pipe is
    // full.
    while (!std::all_of(workers.begin(), workers.end(), [](const Worker& w) { return w.atEnd; })) {
        pump();
    }
    // Messages still on their way get settleMs to be stored before the servers are told to stop.
    const auto settleStart = Clock::now();
    while (Since(settleStart) * 1000 < config.settleMs) pump();

    // Stop the server and keep reading the database while it drains.
    for (Child& s : servers) {
        // For a server that is not ours this takes one more sample before the signal, as none can
        // be had once it is gone.
        s.Poll();
        kill(s.pid, SIGTERM);
    }
    const auto stopStart = Clock::now();
    bool killed = false;
    while (!std::all_of(servers.begin(), servers.end(), [](Child& s) { return s.Poll(); })) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pollDb(false);
        // After 60 s our own servers are killed, while foreign ones are only waited for. At 90 s
        // the run fails.
        if (!killed && Since(stopStart) > 60) {
            for (Child& s : servers) {
                if (s.ours) kill(s.pid, SIGKILL);
            }
            killed = true;
        }
        if (Since(stopStart) > 90) throw std::runtime_error("the server did not end after SIGTERM");
    }
    result.stopSeconds = Since(stopStart);
    for (Worker& w : workers) close(w.control);
    for (Worker& w : workers) {
        // Reaps workers that no pump has seen end. An interrupted wait is repeated; another error
        // gives up on that worker.
        while (!w.process.ended) {
            if (waitpid(w.process.pid, nullptr, 0) < 0 && errno != EINTR) break;
            w.process.ended = true;
        }
        close(w.report);
    }
    // Forced after the servers have ended, so rows written while they drained are counted too.
    pollDb(true);

    // The server's figures.
    if (!servers.empty()) {
        double cpu = 0, peakKb = 0, lifetime = 0;
        for (const Child& s : servers) {
            if (s.ours) {
                // wait4 also counts descendants that the server itself has waited for. On Linux
                // ru_maxrss is in KiB, the unit of peakRssKb.
                cpu += Seconds(s.usage.ru_utime) + Seconds(s.usage.ru_stime);
                peakKb += double(s.usage.ru_maxrss);
                lifetime = std::max(lifetime,
                                    std::chrono::duration<double>(s.endedAt - s.started).count());
                if (WIFEXITED(s.status)) result.serverExit = WEXITSTATUS(s.status);
            } else if (s.first && s.last) {
                // A foreign server ran before us, so only the CPU used between its first and last
                // sample counts.
                cpu += s.last->cpuSeconds - s.first->cpuSeconds;
                peakKb += double(s.last->peakRssKb);
                lifetime =
                    std::max(lifetime, std::chrono::duration<double>(s.endedAt - runStart).count());
            }
        }
        // Total CPU over the longest lifetime: two servers using 30 s each and living 40 s and 60
        // s give 60 / 60 = 1.
        if (lifetime > 0) result.serverCpuWhole = cpu / lifetime;
        // A server of several processes holds the sum of theirs (sampled as sending ends);
        // wait4 gives the largest one only.
        result.serverPeakMb = std::max(peakKb, serverTreePeakKb) / 1024.0;
    }
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    result.checkerCpu = (Seconds(self.ru_utime) + Seconds(self.ru_stime)) / Since(runStart);

    // What the clients sent, against what came back.
    std::vector<ConnectionReport> reports;
    for (Worker& w : workers) {
        // The first byte is the connected mark and not part of the encoded reports, so it is cut
        // off before decoding.
        if (w.bytes.empty() || !DecodeReports(w.bytes.substr(1), reports)) {
            throw std::runtime_error("a worker's report is incomplete");
        }
    }
    std::vector<std::int64_t> toGreeted, toReceived, toVisible;
    std::uint64_t ourRows = 0;
    const auto& stored = checker.Connections();
    for (const ConnectionReport& r : reports) {
        ++result.connections;
        r.opened ? ++result.opened : ++result.failed;
        if (!r.fault.empty() && result.firstFault.empty()) {
            result.firstFault = r.peer.empty() ? r.fault : r.peer + ": " + r.fault;
        }
        result.sent += r.sent;
        if (config.dbs.empty()) continue;
        // A connection that never opened is not looked up; Judge then gets a null pointer, as it
        // does for a peer without rows.
        const auto found = r.opened ? stored.find(r.peer) : stored.end();
        const ConnectionRows* c = found == stored.end() ? nullptr : &found->second;
        const ConnectionVerdict verdict = Judge(c, r.sent);
        result.stored += verdict.stored;
        result.lost += verdict.lost;
        if (!verdict.inOrder) ++result.connectionsOutOfOrder;
        if (!c) continue;
        // The greeting is a row of its own beside the counted messages: 100 messages and a
        // greeting make 101. What remains of the checker's total is foreignRows.
        ourRows += c->stored + (c->greeted ? 1 : 0);
        if (c->greetedAt != kNoTime) {
            toGreeted.push_back(std::int64_t(c->greetedAt) - r.openedAt);
        }
        // The same send times are set against both clocks, once for storing and once for the poll
        // that saw the row.
        AppendDelays(r.sendAt, r.sent, c->receivedAt, toReceived);
        AppendDelays(r.sendAt, r.sent, c->visibleAt, toVisible);
    }
    if (!config.dbs.empty()) {
        result.checked = result.orderChecked = true;
        result.inOrder = result.connectionsOutOfOrder == 0;
        result.foreignRows = checker.Rows() - ourRows;
    } else if (!sinkResults.empty()) {
        for (const int fd : sinkResults) {
            // Zeroed and read one byte short, so the text stays terminated. strtoull stops at the
            // space after the message count.
            char text[64] = {};
            const ssize_t n = read(fd, text, sizeof text - 1);
            close(fd);
            if (n > 0) result.stored += std::strtoull(text, nullptr, 10);
        }
        result.checked = true;
        // The counts are unsigned, so more stored than sent must give 0 instead of wrapping round.
        result.lost = result.stored < result.sent ? result.sent - result.stored : 0;
    }
    result.toGreeted = SpreadOf(toGreeted);
    result.toReceived = SpreadOf(toReceived);
    result.toVisible = SpreadOf(toVisible);
    return result;
}

}  // namespace quorvel::load
