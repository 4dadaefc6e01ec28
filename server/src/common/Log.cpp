/*
 * Formats UTC times and writes the log lines that begin with them. LogLine takes its time from
 * NowUtcText, which goes through the cache kept per thread in UtcText, and its name from the
 * string that SetLogName replaces.
 */
#include "common/Log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace quorvel::server {

std::string UtcText(std::int64_t micros) {
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    // The second last formatted on this thread: messages come many to a second.
    thread_local std::time_t second = -1;
    thread_local char text[40];
    thread_local std::size_t length = 0;
    // Times from 1970 on give seconds of 0 or more, so the initial -1 makes the first call on a
    // thread fill the cache.
    if (seconds != second) {
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        length = std::strftime(text, sizeof text - 8, "%Y-%m-%dT%H:%M:%S", &utc);
        second = seconds;
    }
    auto fraction = static_cast<int>(micros % 1000000);
    char tail[8] = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
    // Fills the digits from the right and keeps leading zeros: 1000042 micros leave a fraction of
    // 42, written ".000042Z".
    for (int i = 6; i >= 1; --i, fraction /= 10) tail[i] = static_cast<char>('0' + fraction % 10);
    std::string out;
    out.reserve(length + sizeof tail);
    out.append(text, length);
    out.append(tail, sizeof tail);
    return out;
}

std::string NowUtcText() {
    const auto now = std::chrono::system_clock::now();
    return UtcText(
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
}

std::string NowFileStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

namespace {

// The string is built on first use, so logging works even during static initialization.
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
    // One write for the whole line keeps lines of several threads from mixing within the process.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quorvel::server
