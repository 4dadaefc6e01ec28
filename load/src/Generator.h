// A worker process of the load generator: its share of the simulated clients,
// spread over threads that each run one epoll loop.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Messages.h"

namespace quorvel::load {

struct GeneratorConfig {
    std::vector<sockaddr_in> targets;  // client i talks to targets[i % size]
    std::uint32_t firstAddress = 0;    // source address of client 0, host order
    std::uint32_t clientBegin = 0;     // this process's clients: [clientBegin, clientEnd)
    std::uint32_t clientEnd = 0;
    int threads = 1;
    bool maxRate = false;           // as fast as possible instead of the real cadence
    double connectRate = 1000;      // connections per second, this process
    std::int64_t startSeconds = 0;  // channel 1's instant of message 0
    std::int64_t originUs = 0;      // send times count from here (µs since the epoch)
    int connectTimeoutMs = 10000;
    int count0PeriodMs = 10000;  // channel 0: a count this often (real cadence)
};

// What one connection did, as the worker reports it.
struct ConnectionReport {
    std::uint32_t client = 0;
    std::uint8_t channel = 0;
    bool opened = false;
    std::uint64_t sent = 0;         // messages written whole, greeting not counted
    std::uint32_t openedAt = 0;     // when the connect completed: µs since origin
    std::string peer;               // local ADDR:PORT, as the server names the connection
    std::string fault;              // why it failed or ended early, if it did
    std::vector<SendStamp> sendAt;  // in order of seq, the first at 0
};

// The worker's side of the conversation with the coordinating process:
//   it writes 'C' to reportFd once every connection is open or has failed;
//   it stops sending at the first byte ('S') on controlFd, finishes writing,
//   waits until the peer has every byte (or a time limit), writes its reports
//   (see WriteReports) and closes reportFd; it closes its connections and ends
//   when controlFd reaches its end. Returns the exit status.
int RunGenerator(const GeneratorConfig& config, int controlFd, int reportFd);

// The report stream: a count, then each connection's fields.
std::string EncodeReports(const std::vector<ConnectionReport>& reports);
// Decodes a stream that EncodeReports wrote (after the leading 'C'); false when malformed.
bool DecodeReports(const std::string& bytes, std::vector<ConnectionReport>& out);

}  // namespace quorvel::load
