// The trivial sink: accepts connections and counts their NUL-terminated
// messages, nothing more. A yardstick for the generator's own cost.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::load {

// A listening socket on address:port (port 0: a free one) that several sink
// processes can share through SO_REUSEPORT. Returns the descriptor, -1 on failure.
int SinkSocket(const std::string& address, std::uint16_t port);
std::uint16_t LocalPort(int fd);

// Serves listenFd until SIGTERM (blocked by the caller before, so none is
// missed), then reads what has arrived, writes "MESSAGES CONNECTIONS\n" to
// resultFd (messages without the greetings) and returns the exit status.
int RunSink(int listenFd, int resultFd);

}  // namespace quorvel::load
