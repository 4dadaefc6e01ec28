// What one connection's bytes become: its greeting, checked messages and faults, as
// rows. No I/O: the session feeds it the bytes it reads and says how the stream ends.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/MessageRow.h"
#include "wire/Framer.h"

namespace quorvel::server {

// Who ended the stream while a message was still open.
enum class StreamEnd {
    kPeer,        // the peer closed, reset or vanished: the bytes are `unterminated`
    kNoGreeting,  // the greeting time-out ran out: `unterminated`, with that fault
    kServerStop,  // the server stopped before the message's NUL came: `cut-by-stop`
};

class ConnectionReader {
  public:
    using RowSink = std::function<void(MessageRow)>;
    using LogSink = std::function<void(const std::string&)>;

    // shownPeer: the peer as the log names it (default: peer), e.g. with the device's name.
    ConnectionReader(std::string peer, std::string device, RowSink store, LogSink log,
                     std::string shownPeer = {});

    // Takes the next bytes read. False once the stream is dead (a framing fault or
    // an unknown greeting): the connection is then to be closed for FaultReason().
    bool Feed(std::string_view chunk);
    // Of the bytes that would come next, how many to take so that the stream ends
    // at a message boundary: up to the last NUL, or all of them when they end it anyway.
    std::size_t BoundaryPrefix(std::string_view next) const;
    // At a stop: of the bytes the kernel holds next, how many to take. left is what
    // the stop still lets this connection take (0: only the message begun is finished);
    // the answer always ends at a message boundary, and is 0 when there is none to reach.
    std::size_t StopTake(std::string_view next, std::size_t left) const;
    // Records the bytes of an open message, if any, as the way the stream ended says.
    // noGreetingFault names the time-out for kNoGreeting.
    void End(StreamEnd how, const std::string& noGreetingFault = {});

    bool Greeted() const { return channel_.has_value(); }
    const std::string& Peer() const { return peer_; }
    const std::optional<int>& Channel() const { return channel_; }
    // The stream died of an over-long message (else, when Dead(), of an unknown greeting).
    bool FramingFault() const { return framingFault_; }
    bool Dead() const { return framer_.Stopped(); }
    const std::string& FaultReason() const { return stopReason_; }
    std::size_t PendingBytes() const { return framer_.Pending().size(); }
    // Bytes after a fault, never looked at.
    std::size_t Discarded() const { return framer_.Discarded(); }
    std::size_t Messages() const { return messages_; }
    // A log line about this connection: "peer ADDR:PORT channel N: text".
    void Log(const std::string& text) const;
    // Before the first bytes: the client that a balancer's PROXY header names, whose
    // address and port its rows and log lines then carry.
    void NameClient(std::string peer, std::string device, std::string shownPeer);

  private:
    bool OnFrame(const Frame& frame);
    MessageRow NewRow(std::string_view raw) const;

    std::string peer_;
    std::string shownPeer_;
    std::string device_;
    RowSink store_;
    LogSink log_;
    StreamFramer framer_;
    std::optional<int> channel_;
    std::string stopReason_;
    bool framingFault_ = false;
    std::size_t messages_ = 0;
};

}  // namespace quorvel::server
