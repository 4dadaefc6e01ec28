// One accepted connection: reads its stream into a ConnectionReader, closes it on a
// fault, at the greeting time-out or at the server's stop.
#pragma once

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/MessageRow.h"
#include "ingest/ConnectionReader.h"
#include "output/Metrics.h"
#include "wire/ProxyHeader.h"

namespace quorvel::server {

// What a session needs of the server that owns it.
class SessionHost {
  public:
    virtual void Store(MessageRow row) = 0;
    virtual void Forget(const class Session* session) = 0;
    virtual bool Stopping() const = 0;
    // True as soon as a stop is asked for, before Stopping(): sessions then read no more
    // until the stop's Shutdown drains them.
    virtual bool StopRequested() const = 0;
    // While stopping: whether the stop's budget still lets sessions read on.
    virtual bool DrainAllowed() const = 0;
    // Zero: no time-out.
    virtual std::chrono::milliseconds GreetingTimeout() const = 0;
    // While true, sessions read nothing more (the database is behind); a session that finds it
    // so hands itself to ResumeLater and is resumed with ResumeReading once there is room.
    virtual bool ReadingPaused() const = 0;
    virtual void ResumeLater(std::shared_ptr<class Session> session) = 0;
    // True when every connection begins with a PROXY protocol header (behind a balancer).
    virtual bool ExpectsProxyHeader() const = 0;
    // A PROXY header named the client at device: whether it is served (the allow-list and
    // the per-address limit are then the client's; why says it when not). The session's
    // Device() is still the balancer's.
    virtual bool AdmitClient(const class Session& session, const std::string& device,
                             std::string* why) = 0;
    virtual std::string NameOf(const std::string& device) const = 0;

  protected:
    ~SessionHost() = default;
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    // remote is the peer's address as accept gave it: a peer that is gone by now keeps it.
    // name: what the user calls the device, shown in the log beside its peer text (or empty).
    Session(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote, SessionHost& host,
            const std::string& name = {});

    void Start();
    // At the server's stop: reads what the peer had already sent, up to a message
    // boundary and within the stop's budget, then closes.
    void Shutdown();
    // Reads on after a pause; at a stop, the stop's Shutdown has already taken over.
    void ResumeReading();
    const std::string& Device() const { return device_; }
    const std::string& Peer() const { return reader_.Peer(); }
    const std::optional<int>& Channel() const { return reader_.Channel(); }
    // Why the connection ended; meaningful once the session has forgotten itself.
    CloseCause Cause() const { return cause_; }

  private:
    void ReadMore();
    void OnRead(const asio::error_code& error, std::size_t bytes);
    void OnGreetingTimeout();
    // Takes the PROXY header from the stream's first bytes; returns what follows it (empty
    // while the header is incomplete, or when it was refused and the session closed).
    std::string_view TakeProxyHeader(std::string_view chunk);
    // At the stop, with the header not yet whole: takes its bytes only, so that the stream
    // after it is drained at message boundaries like any other.
    void DrainProxyHeader(int fd, std::size_t seen);
    void DrainStep();
    // At the stop, when a message has begun and its rest may still come: true when a
    // later DrainStep will look again.
    bool AwaitRest();
    // Records an open message as how says, logs why the connection ends (once) and
    // forgets it.
    void Close(const std::string& why, StreamEnd how, CloseCause cause);
    // Closes after Feed refused the stream.
    void CloseAfterFault();

    asio::ip::tcp::socket socket_;
    SessionHost& host_;
    std::string device_;
    std::string remote_;  // the peer's address:port as accept gave it
    ConnectionReader reader_;
    std::optional<ProxyHeaderReader> proxyHeader_;  // until the header has been read
    asio::steady_timer timer_;                      // the greeting time-out, then the drain's waits
    bool reading_ = false;                          // a read is pending
    bool draining_ = false;
    std::size_t drainLeft_ = 0;  // of the bytes the peer had sent when the stop began
    CloseCause cause_ = CloseCause::kPeerClosed;
    bool closed_ = false;
    std::array<char, 4096> buffer_{};
};

}  // namespace quorvel::server
