/*
 * Reads CPU time, peak memory and state from /proc, for one process or for a process with its
 * descendants. SampleProcessTree takes one snapshot of the parent links, walks down from the given
 * process and adds up what SampleProcess finds for each. Processes may end between these steps: a
 * vanished descendant is left out of the sum, and only a vanished root yields nothing.
 */
#include "ProcStat.h"

#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::load {

std::optional<ProcSample> SampleProcess(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream statFile(dir + "/stat");
    std::string stat;
    if (!std::getline(statFile, stat)) return std::nullopt;
    // The command name may hold blanks and parentheses: fields count from the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // The offset of 2 skips the parenthesis and the blank after it, so that the first field read
    // is the state.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state (3) ... utime (14), stime (15).
    ProcSample sample;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 3) sample.state = field[0];
        if (index == 14) utime = std::stoull(field);
        if (index == 15) stime = std::stoull(field);
    }
    // Both times are in clock ticks: at 100 ticks per second, 250 ticks are 2.5 s.
    sample.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    std::ifstream statusFile(dir + "/status");
    std::string line;
    while (std::getline(statusFile, line)) {
        // stoull skips the blanks before the number and stops at the unit. Without such a line the
        // peak stays 0.
        if (line.rfind("VmHWM:", 0) == 0) sample.peakRssKb = std::stoull(line.substr(6));
    }
    return sample;
}

namespace {

// Every process's parent, from /proc/PID/stat (the field after the state).
std::multimap<pid_t, pid_t> ChildrenByParent() {
    std::multimap<pid_t, pid_t> children;
    DIR* proc = opendir("/proc");
    if (!proc) return children;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Entries of /proc that are not wholly a number are not processes.
        if (*end != '\0' || pid <= 0) continue;
        std::ifstream statFile(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat;
        if (!std::getline(statFile, stat)) continue;
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long parent = 0;
        if (fields >> state >> parent) children.emplace(pid_t(parent), pid_t(pid));
    }
    closedir(proc);
    return children;
}

}  // namespace

std::optional<ProcSample> SampleProcessTree(pid_t pid) {
    std::optional<ProcSample> total = SampleProcess(pid);
    if (!total) return total;
    const auto children = ChildrenByParent();
    std::vector<pid_t> below;
    for (auto [at, end] = children.equal_range(pid); at != end; ++at) below.push_back(at->second);
    while (!below.empty()) {
        const pid_t next = below.back();
        below.pop_back();
        // Children are queued before the process itself is sampled, so they still count if it has
        // ended since the snapshot.
        for (auto [at, end] = children.equal_range(next); at != end; ++at) {
            below.push_back(at->second);
        }
        if (const auto sample = SampleProcess(next)) {
            total->cpuSeconds += sample->cpuSeconds;
            total->peakRssKb += sample->peakRssKb;
        }
    }
    return total;
}

}  // namespace quorvel::load
