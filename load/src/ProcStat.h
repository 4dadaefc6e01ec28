// What /proc tells about a running process: CPU time and peak memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace quorvel::load {

struct ProcSample {
    double cpuSeconds = 0;        // user + system, from /proc/PID/stat
    std::uint64_t peakRssKb = 0;  // VmHWM from /proc/PID/status
    char state = '?';             // R, S, D, Z (ended, not yet reaped), ...
};

// Nothing when the process is gone.
std::optional<ProcSample> SampleProcess(pid_t pid);

// The process and every process below it (a server's reader processes), summed: CPU and VmHWM
// of each; the state is the process's own. Nothing when the process is gone.
std::optional<ProcSample> SampleProcessTree(pid_t pid);

}  // namespace quorvel::load
