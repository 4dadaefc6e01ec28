/*
 * Accepts TCP connections, wraps each permitted one in a Session and moves the rows those sessions
 * produce into a WriteQueue. Rows gather in pending_ and are pushed when the batch is large enough
 * or the flush timer fires; committed rows come back through handlers posted to io_, which count,
 * print and report them. While the queue is full, sessions park themselves in paused_ until it
 * signals room. Stopping runs in stages: sessions drain and forget themselves, and once none is
 * left the last rows are flushed and the queue is closed.
 */
#include "Server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "Escape.h"
#include "Log.h"

namespace quorvel::server {

namespace {

// A Pi that vanishes is noticed after about 60 s of silence plus 5 probes 10 s apart.
void SetKeepalive(asio::ip::tcp::socket& socket) {
    asio::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int fd = socket.native_handle();
    // An idle connection whose peer is dead is given up after about 60 + 5 * 10 = 110 s; the
    // session's pending read then fails with timed_out.
    const int idle = 60;
    const int interval = 10;
    const int probes = 5;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace

Server::Server(asio::io_context& io, ServerConfig config)
    : config_(std::move(config)),
      metrics_(config_.metrics ? *config_.metrics : ownMetrics_),
      io_(io),
      acceptor_(io),
      signals_(io, SIGINT, SIGTERM),
      flushTimer_(io),
      acceptRetry_(io) {
    acceptor_.open(config_.listen.protocol());
    // Lets a restarted server bind while connections of the previous run still linger in
    // TIME_WAIT.
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    if (config_.listen.address().is_v6()) {
        // "[::]:PORT" then serves IPv4 peers too, as mapped addresses.
        asio::error_code ignored;
        acceptor_.set_option(asio::ip::v6_only(false), ignored);
    }
    asio::error_code error;
    acceptor_.bind(config_.listen, error);
    // A failed bind skips listen, so error still holds the first failure for the message below.
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        throw std::runtime_error("cannot listen on " + EndpointText(config_.listen) + ": " +
                                 error.message());
    }
}

void Server::Start(MessageStore& store) {
    // These callbacks do nothing but post to io_, so stored_, live_, paused_ and sessions_ are
    // touched from the loop's handlers, whichever thread the queue calls from.
    WriteQueue::Events events;
    events.committed = [this](std::vector<MessageRow> rows) {
        asio::post(io_, [this, rows = std::move(rows)] { Committed(rows); });
    };
    events.roomAgain = [this] { asio::post(io_, [this] { ResumePaused(); }); };
    events.gaveUp = [this](const std::string&) {
        asio::post(io_, [this] {
            failed_ = true;
            Stop();
        });
    };
    config_.writes.metrics = &metrics_;
    writes_ = std::make_unique<WriteQueue>(store, config_.writes, std::move(events));
    signals_.async_wait([this](const asio::error_code& error, int signal) {
        if (error) return;
        LogLine(std::string("got ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ", stopping");
        Stop();
    });
    Accept();
    ArmFlushTimer();
}

void Server::Accept() {
    acceptor_.async_accept([this](const asio::error_code& error, asio::ip::tcp::socket socket) {
        OnAccept(error, std::move(socket));
    });
}

void Server::OnAccept(const asio::error_code& error, asio::ip::tcp::socket socket) {
    // A connection may have been accepted just before Stop closed the acceptor, with its handler
    // still queued; it is dropped here and its socket closes on destruction.
    if (stopping_ || error == asio::error::operation_aborted) return;
    if (error) {
        // Out of descriptors, most likely: try again a little later instead of spinning.
        LogLine("accept failed: " + error.message());
        acceptRetry_.expires_after(std::chrono::milliseconds(100));
        acceptRetry_.async_wait([this](const asio::error_code& waitError) {
            if (!waitError && !stopping_) Accept();
        });
        // One accept is outstanding at a time: after an error the timer starts the next one, while
        // the other outcomes fall through to Accept below.
        return;
    }
    asio::error_code endpointError;
    const auto remote = socket.remote_endpoint(endpointError);
    if (endpointError) {
        LogLine("accepted a connection that is already gone: " + endpointError.message());
    } else if (!Allowed(remote.address())) {
        LogLine("refused peer " + EndpointText(remote) + ": not in the allow-list");
        metrics_.CountClosed(CloseCause::kRefused);
        asio::error_code ignored;
        socket.close(ignored);
    } else {
        SetKeepalive(socket);
        const std::string name = config_.names.NameOf(Unmapped(remote.address()).to_string());
        auto session =
            std::make_shared<Session>(std::move(socket), static_cast<SessionHost&>(*this), name);
        // The map owns the session, keyed by raw pointer so that Forget can find it. Entry and
        // gauge are set before Start, so Forget has both to take back.
        sessions_.emplace(session.get(), session);
        metrics_.connectionsOpen[Metrics::kNoChannel].fetch_add(1, std::memory_order_relaxed);
        session->Start();
    }
    Accept();
}

bool Server::Allowed(const asio::ip::address& address) const {
    if (config_.allow.empty()) return true;
    for (const Cidr& range : config_.allow) {
        if (range.Contains(address)) return true;
    }
    return false;
}

void Server::Store(MessageRow row) {
    // Moves the connection from the no-channel gauge to its channel's. For channel 2: accepting
    // adds 1 to no-channel, the greeting takes that back and adds 1 to channel 2, and Forget
    // subtracts from channel 2.
    if (row.kind == "greeting" && row.valid) {
        metrics_.connectionsOpen[Metrics::kNoChannel].fetch_sub(1, std::memory_order_relaxed);
        metrics_.connectionsOpen[Metrics::Slot(row.channel)].fetch_add(1,
                                                                       std::memory_order_relaxed);
        if (config_.observer) config_.observer->OnOpened(row);
    }
    pending_.push_back(std::move(row));
    // With flushRows at 2000, the 2000th waiting row pushes the batch at once; smaller batches
    // wait for the timer.
    if (pending_.size() >= config_.flushRows) Flush();
}

void Server::Forget(const Session* session) {
    metrics_.connectionsOpen[Metrics::Slot(session->Channel())].fetch_sub(
        1, std::memory_order_relaxed);
    metrics_.CountClosed(session->Cause());
    if (config_.observer) {
        config_.observer->OnClosed(session->Peer(), session->Device(), session->Channel());
    }
    // Drops the map's reference; the read handler or ResumePaused still holds one, so the session
    // outlives this call made from its own Close.
    sessions_.erase(session);
    if (stopping_ && sessions_.empty()) StoreQueuedAndClose();
}

bool Server::ReadingPaused() const { return writes_ && writes_->Full(); }

void Server::ResumeLater(std::shared_ptr<Session> session) {
    // The flag limits the log to one line per pause, however many sessions park themselves.
    if (!readingPaused_) {
        readingPaused_ = true;
        LogLine("reading paused: " + std::to_string(writes_->QueuedRows()) +
                " messages are waiting for the database");
    }
    paused_.push_back(std::move(session));
}

void Server::ResumePaused() {
    if (readingPaused_ && !stopping_) LogLine("reading resumed");
    readingPaused_ = false;
    std::vector<std::weak_ptr<Session>> waiting;
    // Swapped out first because a resumed session that finds the queue full again calls
    // ResumeLater, which would otherwise grow the vector being iterated.
    waiting.swap(paused_);
    for (const auto& weak : waiting) {
        if (auto session = weak.lock()) session->ResumeReading();
    }
}

void Server::ArmFlushTimer() {
    flushTimer_.expires_after(config_.flushInterval);
    flushTimer_.async_wait([this](const asio::error_code& error) {
        Flush();
        // Cancelling the timer also runs this handler, with an error set; it must not rearm then,
        // or the loop would never run out of work.
        if (!error && !stopping_) ArmFlushTimer();
    });
}

void Server::Flush() {
    if (!writes_ || closed_ || pending_.empty()) return;
    writes_->Push(std::move(pending_));
    // A moved-from vector has unspecified contents, so it is cleared before it collects the next
    // batch.
    pending_.clear();
}

void Server::StoreQueuedAndClose() {
    if (closed_ || !writes_) return;
    // Must come before closed_ is set, since Flush does nothing once it is; the last rows would
    // stay in pending_.
    Flush();
    closed_ = true;
    flushTimer_.cancel();
    // Nothing is left to read: wait here until the writer has stored or spilled every row.
    // The live lines of its last commits are posted and run before the loop ends.
    outcome_ = writes_->Close();
}

void Server::Committed(const std::vector<MessageRow>& rows) {
    stored_ += rows.size();
    for (const MessageRow& row : rows) {
        metrics_.CountStored(row);
        PrintLive(row);
    }
    // The whole batch is written with one fwrite and one flush. In quiet mode live_ stays empty
    // and stdout is untouched.
    if (!live_.empty()) {
        std::fwrite(live_.data(), 1, live_.size(), stdout);
        std::fflush(stdout);
        live_.clear();
    }
    if (config_.observer) config_.observer->OnStored(rows);
    if (rowsCommitted_) rowsCommitted_(rows);
}

// Appends one line to live_, choosing the most specific form the row allows. Channel 3, kind
// "reading", label "a" and value 7 end the line with "ch3 reading a 7"; a valid greeting has
// neither label nor value and shows its quoted bytes. A row stored before a greeting shows "ch-".
void Server::PrintLive(const MessageRow& row) {
    if (config_.quiet) return;
    live_ += row.receivedAt;
    live_ += ' ';
    live_ += config_.names.Empty() ? row.device : config_.names.Shown(row.device, row.device);
    live_ += row.channel ? " ch" + std::to_string(*row.channel) : std::string(" ch-");
    live_ += ' ';
    live_ += row.kind;
    live_ += ' ';
    if (!row.valid) {
        live_ += "INVALID \"" + EscapeBytes(row.raw) + "\"";
    } else if (row.kind == "time" && row.instant) {
        live_ += *row.instant;
    } else if (row.label && row.value) {
        live_ += *row.label + " " + std::to_string(*row.value);
    } else if (row.value) {
        live_ += std::to_string(*row.value);
    } else {
        live_ += "\"" + EscapeBytes(row.raw) + "\"";
    }
    live_ += '\n';
}

void Server::Stop() {
    if (stopping_) return;
    // Set before anything is shut down: OnAccept, the sessions and Forget consult it to choose
    // draining and closing over carrying on.
    stopping_ = true;
    asio::error_code ignored;
    acceptor_.close(ignored);
    signals_.cancel(ignored);
    acceptRetry_.cancel();
    // Copies: a session may forget itself while it shuts down.
    std::vector<std::shared_ptr<Session>> open;
    open.reserve(sessions_.size());
    for (const auto& entry : sessions_) open.push_back(entry.second);
    for (const auto& session : open) session->Shutdown();
    // Paused sessions have no read to cancel: they drain and close now.
    ResumePaused();
    // Covers a server with no sessions left at this point; otherwise the last Forget makes this
    // call, and closed_ keeps it from happening twice.
    if (sessions_.empty()) StoreQueuedAndClose();
}

}  // namespace quorvel::server
