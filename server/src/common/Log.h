// The server's log on standard error and the clock texts it uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::server {

// The current time in UTC with microseconds, e.g. "2024-03-05T13:07:09.123456Z".
std::string NowUtcText();
// The current second in UTC as file names carry it, e.g. "20240305T130709Z".
std::string NowFileStamp();

// The same text of micros since 1970 (not before): the date and time of each second are
// formatted once per thread, only the microseconds per call.
std::string UtcText(std::int64_t micros);

// Writes one line "TIME NAME: TEXT" to standard error at once; NAME is "quorvel-server".
void LogLine(std::string_view text);

// The NAME of the log lines from now on, e.g. "quorvel-server reader 2". Call it before any
// thread is started.
void SetLogName(std::string name);

}  // namespace quorvel::server
