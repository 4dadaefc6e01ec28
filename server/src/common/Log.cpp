#include "common/Log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace quorvel::server {

std::string NowUtcText() {
    const auto now = std::chrono::system_clock::now();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buf[48];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(buf + n, sizeof buf - n, ".%06lldZ", static_cast<long long>(micros % 1000000));
    return buf;
}

namespace {

std::string& LogName() {
    static std::string name = "quorvel-server";
    return name;
}

}  // namespace

void SetLogName(std::string name) { LogName() = std::move(name); }

void LogLine(std::string_view text) {
    std::string line = NowUtcText();
    line += ' ';
    line += LogName();
    line += ": ";
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quorvel::server
