// The server's log on standard error and the clock texts it uses.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::server {

// The current time in UTC with microseconds, e.g. "2024-03-05T13:07:09.123456Z".
std::string NowUtcText();

// Writes one line "TIME NAME: TEXT" to standard error at once; NAME is "quorvel-server".
void LogLine(std::string_view text);

// The NAME of the log lines from now on, e.g. "quorvel-server reader 2". Call it before any
// thread is started.
void SetLogName(std::string name);

}  // namespace quorvel::server
