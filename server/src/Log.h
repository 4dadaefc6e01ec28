// The server's log on standard error and the clock texts it uses.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::server {

// The current time in UTC with microseconds, e.g. "2024-03-05T13:07:09.123456Z".
std::string NowUtcText();

// Writes one line "TIME quorvel-server: TEXT" to standard error at once.
void LogLine(std::string_view text);

}  // namespace quorvel::server
