// What a server with reader processes logs of them: each reader's pid, and which reader took a
// connection.
#pragma once

#include <sys/types.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::server::testing {

// The reader that logged the connection of peer ("... reader K: peer NAME: connected"); 0: none.
inline int ReaderOf(const std::string& log, const std::string& peer) {
    std::smatch match;
    const std::regex connected("reader ([0-9]+): peer " +
                               std::regex_replace(peer, std::regex("\\."), "\\.") + ": connected");
    return std::regex_search(log, match, connected) ? std::stoi(match[1]) : 0;
}

// The readers' process ids, in the order of their numbers, from the first log line.
inline std::vector<pid_t> ReaderPids(const std::string& log) {
    std::smatch match;
    std::vector<pid_t> pids;
    if (!std::regex_search(log, match, std::regex("reader processes \\(pids ([0-9 ]+)\\)"))) {
        return pids;
    }
    std::istringstream list(match[1].str());
    for (pid_t pid = 0; list >> pid;) pids.push_back(pid);
    return pids;
}

}  // namespace quorvel::server::testing
