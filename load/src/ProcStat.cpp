#include "ProcStat.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quorvel::load {

std::optional<ProcSample> SampleProcess(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream statFile(dir + "/stat");
    std::string stat;
    if (!std::getline(statFile, stat)) return std::nullopt;
    // The command name may hold blanks and parentheses: fields count from the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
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
    sample.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    std::ifstream statusFile(dir + "/status");
    std::string line;
    while (std::getline(statusFile, line)) {
        if (line.rfind("VmHWM:", 0) == 0) sample.peakRssKb = std::stoull(line.substr(6));
    }
    return sample;
}

}  // namespace quorvel::load
