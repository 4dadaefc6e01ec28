// Sets the client on the simulated board against its floor (client_floor: the
// same program on a board that does nothing), all started together and run
// side by side for the same time: peak RSS and CPU per hour, each as a ratio
// to the floor's in the same run. Then counts the program's openat calls on
// the board's folder under strace, if strace is installed.
// Usage: client_cost [--seconds N] [--strace-seconds N] [--also PROGRAM]...
//   defaults 60 and 30 s (0 skips strace); --also runs another build of the
//   program on the empty folder in the same run, e.g. an older one.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Net.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;

struct Options {
    int seconds = 60;
    int straceSeconds = 30;
    std::vector<std::string> also;
};

[[noreturn]] void Usage(int status) {
    std::fprintf(status == 0 ? stdout : stderr,
                 "usage: client_cost [--seconds N] [--strace-seconds N] [--also PROGRAM]...\n");
    std::exit(status);
}

Options Parse(int argc, char* argv[]) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            Usage(0);
        }
        if (arg == "--also" && i + 1 < argc) {
            options.also.push_back(argv[++i]);
            continue;
        }
        if ((arg != "--seconds" && arg != "--strace-seconds") || i + 1 == argc) {
            Usage(2);
        }
        char* end = nullptr;
        long value = std::strtol(argv[++i], &end, 10);
        if (*end != '\0' || value < 0 || value > 86400 || (arg == "--seconds" && value == 0)) {
            Usage(2);
        }
        (arg == "--seconds" ? options.seconds : options.straceSeconds) = static_cast<int>(value);
    }
    return options;
}

// Takes the three channels of every client and reads whatever they send.
class Sink {
  public:
    Sink() : thread_([this] { Run(); }) {}
    ~Sink() {
        done_ = true;
        thread_.join();
    }
    std::string Port() const { return listener_.PortText(); }
    int Connections() const { return connections_; }

  private:
    void Run() {
        std::vector<testsupport::Connection> open;
        while (!done_) {
            if (auto connection = listener_.Accept(std::chrono::milliseconds(50))) {
                open.push_back(std::move(*connection));
                ++connections_;
            }
            for (auto& connection : open) {
                connection.TakeAvailable();
            }
        }
    }
    testsupport::LoopbackListener listener_{64};
    std::atomic<bool> done_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A child with its standard output on /dev/null and these variables set.
pid_t Start(const std::vector<std::string>& command,
            const std::map<std::string, std::string>& environment) {
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        for (const auto& [name, value] : environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<char*> argv;
        for (const std::string& word : command) {
            argv.push_back(const_cast<char*>(word.c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::perror(argv[0]);
        _exit(127);
    }
    return pid;
}

struct Cost {
    long peakKb = 0;
    double cpuSeconds = 0;
};

// Kills the child (it has no end of its own) and takes what the kernel counted.
Cost Stop(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        std::perror("wait4");
        std::exit(1);
    }
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
        std::fprintf(stderr, "client_cost: a program ended before it was stopped (status %d)\n",
                     status);
        std::exit(1);
    }
    auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
    return {usage.ru_maxrss, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

std::map<std::string, std::string> Board(const testsupport::TempDir* folder) {
    std::map<std::string, std::string> environment{{"QUORVEL_BOARD", "sim"}};
    if (folder != nullptr) {
        environment["QUORVEL_SIM_DIR"] = folder->Path().string();
    }
    return environment;
}

bool StraceFound() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// The openat calls of the program on its folder, counted from strace's log.
void CountOpens(const std::string& program, const Options& options, Sink& sink) {
    testsupport::TempDir folder;
    testsupport::TempDir logs;
    std::string log = (logs / "strace.log").string();
    pid_t pid = Start({"strace", "-f", "-qq", "-e", "trace=openat,open", "-o", log, program,
                       "127.0.0.1", sink.Port()},
                      Board(&folder));
    std::this_thread::sleep_for(std::chrono::seconds(options.straceSeconds));
    // strace ends, its log complete, once the program it started is killed.
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    pid_t traced = 0;
    if (!(children >> traced) || traced <= 0) {
        std::fprintf(stderr, "client_cost: the program under strace is not running\n");
        std::exit(1);
    }
    kill(traced, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);

    std::ifstream file(log);
    std::string line;
    std::map<std::string, int> failedByName;
    int total = 0;
    int failed = 0;
    std::string prefix = folder.Path().string() + "/";
    while (std::getline(file, line)) {
        std::size_t at = line.find(prefix);
        if (at == std::string::npos || line.find("open") == std::string::npos) {
            continue;
        }
        ++total;
        if (line.find("= -1") != std::string::npos) {
            ++failed;
            std::size_t begin = at + prefix.size();
            ++failedByName[line.substr(begin, line.find('"', begin) - begin)];
        }
    }
    std::printf("\n%s: openat on the simulated board's folder (empty), %d s under strace:\n",
                program.c_str(), options.straceSeconds);
    std::printf("  %d calls, %d of them failing (%.2f failing a second)\n", total, failed,
                static_cast<double>(failed) / options.straceSeconds);
    for (const auto& [name, count] : failedByName) {
        std::printf("  %-14s %d failing\n", name.c_str(), count);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    Options options = Parse(argc, argv);
    Sink sink;

    // The folder with every input in place: buttons up, fixed readings, no logs.
    testsupport::TempDir empty;
    testsupport::TempDir inputs;
    inputs.Write("pin1", "0\n");
    inputs.Write("pin4", "0\n");
    inputs.Write("potentiometer", "512\n");
    inputs.Write("thermometer", "223\n");

    struct Run {
        std::string name;
        std::string program;
        const testsupport::TempDir* folder;
    };
    std::vector<Run> runs = {
        {"floor (client_floor)", QUORVEL_FLOOR, nullptr},
        {"sim, folder empty", QUORVEL_CLIENT, &empty},
        {"sim, every input file", QUORVEL_CLIENT, &inputs},
        {"sim, no folder", QUORVEL_CLIENT, nullptr},
    };
    for (const std::string& program : options.also) {
        runs.push_back({program + ", folder empty", program, &empty});
    }
    std::vector<pid_t> pids;
    for (const auto& run : runs) {
        pids.push_back(Start({run.program, "127.0.0.1", sink.Port()}, Board(run.folder)));
    }
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    if (sink.Connections() != 3 * static_cast<int>(pids.size())) {
        std::fprintf(stderr, "client_cost: %d connections, not %zu\n", sink.Connections(),
                     3 * pids.size());
        return 1;
    }
    std::vector<Cost> costs;
    for (pid_t pid : pids) {
        costs.push_back(Stop(pid));
    }

    std::printf("%d s side by side; CPU per hour = (user + system) x 3600 / %d\n\n",
                options.seconds, options.seconds);
    std::printf("%-40s %14s %8s %16s %8s\n", "program, board", "peak RSS, kB", "x floor",
                "CPU, s per hour", "x floor");
    for (std::size_t i = 0; i < costs.size(); ++i) {
        double perHour = costs[i].cpuSeconds * 3600 / options.seconds;
        double floorPerHour = costs[0].cpuSeconds * 3600 / options.seconds;
        std::printf("%-40s %14ld %8.3f %16.2f %8.2f\n", runs[i].name.c_str(), costs[i].peakKb,
                    static_cast<double>(costs[i].peakKb) / costs[0].peakKb, perHour,
                    perHour / floorPerHour);
    }

    if (options.straceSeconds > 0) {
        if (StraceFound()) {
            CountOpens(QUORVEL_CLIENT, options, sink);
            for (const std::string& program : options.also) {
                CountOpens(program, options, sink);
            }
        } else {
            std::printf("\nstrace is not installed: openat not counted\n");
        }
    }
    return 0;
}
