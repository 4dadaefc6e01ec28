// One accepted connection: reads its stream, frames it, checks each message.
#pragma once

#include <array>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "Framer.h"
#include "Metrics.h"
#include "Storage.h"

namespace quorvel::server {

// What a session needs of the server that owns it.
class SessionHost {
  public:
    virtual void Store(MessageRow row) = 0;
    virtual void Forget(const class Session* session) = 0;
    virtual bool Stopping() const = 0;
    // While true, sessions read nothing more (the database is behind); a session that finds it
    // so hands itself to ResumeLater and is resumed with ResumeReading once there is room.
    virtual bool ReadingPaused() const = 0;
    virtual void ResumeLater(std::shared_ptr<class Session> session) = 0;

  protected:
    ~SessionHost() = default;
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    // name: what the user calls the device, shown in the log beside its peer text (or empty).
    Session(asio::ip::tcp::socket socket, SessionHost& host, const std::string& name = {});

    void Start();
    // Reads what the peer has already sent without waiting, then closes: used on shutdown.
    void Shutdown();
    // Reads on after a pause (or drains and closes when the server is stopping).
    void ResumeReading();

    const std::string& Peer() const { return peer_; }
    const std::string& Device() const { return device_; }
    std::optional<int> Channel() const { return channel_; }
    // Why the connection ended; meaningful once the session has forgotten itself.
    CloseCause Cause() const { return cause_; }

  private:
    void ReadMore();
    void OnRead(const asio::error_code& error, std::size_t bytes);
    void Consume(std::string_view chunk);
    bool OnFrame(const Frame& frame);
    void DrainAndClose();
    // Stores any unterminated bytes, logs why the connection ends (once) and forgets it.
    void Close(const std::string& why, CloseCause cause);
    MessageRow NewRow(std::string_view raw) const;
    void Log(const std::string& text) const;

    asio::ip::tcp::socket socket_;
    SessionHost& host_;
    std::string peer_;
    std::string shownPeer_;  // the peer text, with the device's name when it has one
    std::string device_;
    StreamFramer framer_;
    std::optional<int> channel_;
    std::string stopReason_;  // set when this side decides to close
    CloseCause stopCause_ = CloseCause::kFramingError;
    CloseCause cause_ = CloseCause::kPeerClosed;
    std::size_t messages_ = 0;
    bool closed_ = false;
    std::array<char, 4096> buffer_{};
};

}  // namespace quorvel::server
