/*
 * Reads one connection with a single outstanding read at a time, cuts the bytes into frames and
 * hands the host a MessageRow for each. The first frame must be a greeting, which fixes the
 * channel that later frames are checked against. A framing fault or unknown greeting ends the
 * connection, while an invalid message is stored and reading goes on. Every ending passes through
 * Close, which sets closed_, and the handlers test that flag before going on.
 */
#include "Session.h"

#include <asio/error.hpp>
#include <asio/read.hpp>

#include "Address.h"
#include "Checks.h"
#include "Escape.h"
#include "Log.h"

namespace quorvel::server {

namespace {

// On shutdown a session takes in at most this much more, so a peer that never
// stops sending cannot hold the server up.
constexpr std::size_t kDrainLimit = 1 << 20;

std::string Quoted(std::string_view bytes) { return "\"" + EscapeBytes(bytes) + "\""; }

std::string Describe(const asio::error_code& error) {
    if (error == asio::error::eof) return "closed by peer";
    if (error == asio::error::connection_reset) return "reset by peer";
    if (error == asio::error::timed_out) return "timed out (no keepalive answer)";
    return "read failed: " + error.message();
}

// Tests the same errors as Describe, so the counted cause and the logged text agree; change the
// two together.
CloseCause CauseOf(const asio::error_code& error) {
    if (error == asio::error::eof) return CloseCause::kPeerClosed;
    if (error == asio::error::connection_reset) return CloseCause::kPeerReset;
    if (error == asio::error::timed_out) return CloseCause::kTimedOut;
    return CloseCause::kReadError;
}

}  // namespace

Session::Session(asio::ip::tcp::socket socket, SessionHost& host, const std::string& name)
    : socket_(std::move(socket)), host_(host) {
    asio::error_code error;
    const auto remote = socket_.remote_endpoint(error);
    peer_ = error ? "unknown" : EndpointText(remote);
    // The device is the address without the port, so several connections from one client share it,
    // while peer_ tells them apart.
    device_ = error ? "unknown" : Unmapped(remote.address()).to_string();
    shownPeer_ = name.empty() ? peer_ : name + " (" + peer_ + ")";
}

void Session::Log(const std::string& text) const {
    std::string line = "peer " + shownPeer_;
    if (channel_) line += " channel " + std::to_string(*channel_);
    LogLine(line + ": " + text);
}

void Session::Start() {
    Log("connected");
    ReadMore();
}

void Session::ReadMore() {
    // A paused session has no read outstanding: unread bytes stay in the socket and TCP flow
    // control slows the peer.
    if (host_.ReadingPaused() && !host_.Stopping()) {
        host_.ResumeLater(shared_from_this());
        return;
    }
    socket_.async_read_some(
        asio::buffer(buffer_),
        [self = shared_from_this()](const asio::error_code& error, std::size_t bytes) {
            self->OnRead(error, bytes);
        });
}

void Session::OnRead(const asio::error_code& error, std::size_t bytes) {
    if (closed_) return;
    Consume(std::string_view(buffer_.data(), bytes));
    if (closed_) return;
    // Tested before error because Shutdown cancels the read: operation_aborted should lead to
    // draining, not be logged as a failed read. A real end of stream is met again by the drain.
    if (host_.Stopping()) {
        DrainAndClose();
    } else if (error) {
        Close(Describe(error), CauseOf(error));
    } else {
        ReadMore();
    }
}

void Session::ResumeReading() {
    if (closed_) return;
    if (host_.Stopping()) {
        DrainAndClose();
    } else {
        ReadMore();
    }
}

void Session::Shutdown() {
    if (closed_) return;
    // The pending read ends with operation_aborted, or brings its bytes first;
    // OnRead then takes in the rest in order.
    asio::error_code ignored;
    socket_.cancel(ignored);
}

void Session::DrainAndClose() {
    asio::error_code error;
    // Without non-blocking mode, read_some would wait for a silent peer; now it reports
    // would_block once the received bytes are used up.
    socket_.non_blocking(true, error);
    std::size_t total = 0;
    // The limit is checked before each read of up to 4096 bytes, so a drain may pass 1048576 bytes
    // by at most 4095.
    while (!error && !closed_ && total < kDrainLimit) {
        const std::size_t bytes = socket_.read_some(asio::buffer(buffer_), error);
        total += bytes;
        Consume(std::string_view(buffer_.data(), bytes));
    }
    if (closed_) return;
    // would_block, or no error when the limit was reached, means the server ends the connection;
    // other errors, such as the peer's own close, keep their own cause.
    if (error && error != asio::error::would_block) {
        Close(Describe(error), CauseOf(error));
    } else {
        Close("server stopping", CloseCause::kServerStopping);
    }
}

void Session::Consume(std::string_view chunk) {
    if (chunk.empty()) return;
    framer_.Feed(chunk, [this](const Frame& frame) { return OnFrame(frame); });
    // OnFrame fills in stopReason_ and stopCause_ before it returns false, and closing waits until
    // Feed has returned.
    if (framer_.Stopped()) {
        if (framer_.Discarded() > 0) {
            Log("ignored " + std::to_string(framer_.Discarded()) + " bytes after the fault");
        }
        Close(stopReason_, stopCause_);
    }
}

// Fills in what the rows have in common. valid keeps its default of false, so callers must set it
// for a good message.
MessageRow Session::NewRow(std::string_view raw) const {
    MessageRow row;
    row.receivedAt = NowUtcText();
    row.device = device_;
    row.peer = peer_;
    row.channel = channel_;
    row.raw = std::string(raw);
    return row;
}

bool Session::OnFrame(const Frame& frame) {
    ++messages_;
    MessageRow row = NewRow(frame.bytes);
    // Checked before the greeting, so an over-long first frame is reported as a framing error and
    // its row has no channel.
    if (frame.type == FrameType::kOverLong) {
        row.kind = "over-long";
        row.fault = "no NUL within " + std::to_string(kMaxFrameBytes) + " bytes";
        Log("framing error, " + *row.fault + ": " + Quoted(frame.bytes));
        stopReason_ = "closing after a framing error";
        stopCause_ = CloseCause::kFramingError;
        host_.Store(std::move(row));
        return false;
    }
    if (!channel_) {
        channel_ = ParseGreeting(frame.bytes);
        if (!channel_) {
            row.kind = "unknown-greeting";
            row.fault = "unknown greeting";
            Log("unknown greeting " + Quoted(frame.bytes));
            stopReason_ = "closing after an unknown greeting";
            stopCause_ = CloseCause::kUnknownGreeting;
            host_.Store(std::move(row));
            return false;
        }
        // NewRow ran before the channel was known, so it is copied in here; the host uses it to
        // pick the connection gauge.
        row.channel = channel_;
        row.kind = "greeting";
        row.valid = true;
        Log("greeting " + Quoted(frame.bytes));
        host_.Store(std::move(row));
        return true;
    }
    CheckedMessage checked = CheckMessage(*channel_, frame.bytes);
    if (!checked.valid) Log("invalid message " + Quoted(frame.bytes) + ": " + checked.fault);
    row.kind = std::move(checked.kind);
    row.label = std::move(checked.label);
    row.value = checked.value;
    row.instant = std::move(checked.instant);
    row.valid = checked.valid;
    if (!checked.valid) row.fault = std::move(checked.fault);
    host_.Store(std::move(row));
    // An invalid message still returns true: its row carries the fault and the connection stays
    // open.
    return true;
}

void Session::Close(const std::string& why, CloseCause cause) {
    if (closed_) return;
    closed_ = true;
    cause_ = cause;
    // Leftover bytes count as a message: 12 complete ones and a cut-off tail are logged as 13.
    // Their row must be stored before Forget, which may trigger the server's final flush.
    if (!framer_.Pending().empty()) {
        MessageRow row = NewRow(framer_.TakePending());
        row.kind = "unterminated";
        row.fault = "connection ended inside a message";
        Log("connection ended inside a message " + Quoted(row.raw));
        host_.Store(std::move(row));
        ++messages_;
    }
    Log(why + "; " + std::to_string(messages_) + " messages read");
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // Comes last because the host reads Cause() and Channel() here and then drops its reference.
    host_.Forget(this);
}

}  // namespace quorvel::server
