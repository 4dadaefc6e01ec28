#include "Server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/error.hpp>
#include <csignal>
#include <cstdio>

#include "Escape.h"
#include "Log.h"

namespace quorvel::server {

namespace {

// A Pi that vanishes is noticed after about 60 s of silence plus 5 probes 10 s apart.
void SetKeepalive(asio::ip::tcp::socket& socket) {
    asio::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int fd = socket.native_handle();
    const int idle = 60;
    const int interval = 10;
    const int probes = 5;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace

Server::Server(asio::io_context& io, ServerConfig config, MessageStore& store)
    : config_(std::move(config)),
      metrics_(config_.metrics ? *config_.metrics : ownMetrics_),
      writer_(store),
      acceptor_(io),
      signals_(io, SIGINT, SIGTERM),
      flushTimer_(io),
      acceptRetry_(io) {
    acceptor_.open(config_.listen.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    if (config_.listen.address().is_v6()) {
        // "[::]:PORT" then serves IPv4 peers too, as mapped addresses.
        asio::error_code ignored;
        acceptor_.set_option(asio::ip::v6_only(false), ignored);
    }
    acceptor_.bind(config_.listen);
    acceptor_.listen(asio::socket_base::max_listen_connections);
}

void Server::Start() {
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
    if (stopping_ || error == asio::error::operation_aborted) return;
    if (error) {
        // Out of descriptors, most likely: try again a little later instead of spinning.
        LogLine("accept failed: " + error.message());
        acceptRetry_.expires_after(std::chrono::milliseconds(100));
        acceptRetry_.async_wait([this](const asio::error_code& waitError) {
            if (!waitError && !stopping_) Accept();
        });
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
        auto session =
            std::make_shared<Session>(std::move(socket), static_cast<SessionHost&>(*this));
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
    if (row.kind == "greeting" && row.valid) {
        metrics_.connectionsOpen[Metrics::kNoChannel].fetch_sub(1, std::memory_order_relaxed);
        metrics_.connectionsOpen[Metrics::Slot(row.channel)].fetch_add(1,
                                                                       std::memory_order_relaxed);
        if (config_.observer) config_.observer->OnOpened(row);
    }
    writer_.Add(std::move(row));
    if (writer_.Size() >= config_.flushRows) Flush();
}

void Server::Forget(const Session* session) {
    const int slot = session->Channel() ? Metrics::Slot(session->Channel()) : Metrics::kNoChannel;
    metrics_.connectionsOpen[slot].fetch_sub(1, std::memory_order_relaxed);
    metrics_.CountClosed(session->Cause());
    if (config_.observer) {
        config_.observer->OnClosed(session->Peer(), session->Device(), session->Channel());
    }
    sessions_.erase(session);
    if (stopping_ && sessions_.empty()) {
        Flush();
        flushTimer_.cancel();
    }
}

void Server::ArmFlushTimer() {
    flushTimer_.expires_after(config_.flushInterval);
    flushTimer_.async_wait([this](const asio::error_code& error) {
        Flush();
        if (!error && !stopping_) ArmFlushTimer();
    });
}

void Server::Flush() {
    if (failed_ || writer_.Size() == 0) return;
    const std::size_t count = writer_.Size();
    try {
        const auto started = std::chrono::steady_clock::now();
        const std::vector<MessageRow>& rows = writer_.Flush();
        metrics_.ObserveBatch(count, std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - started));
        for (const MessageRow& row : rows) {
            metrics_.CountStored(row);
            PrintLive(row);
        }
        if (config_.observer) config_.observer->OnStored(rows);
        stored_ += count;
    } catch (const std::exception& e) {
        failed_ = true;
        LogLine(std::string("database write failed, ") + std::to_string(count) +
                " messages not stored: " + e.what());
        Stop();
        return;
    }
    if (!live_.empty()) {
        std::fwrite(live_.data(), 1, live_.size(), stdout);
        std::fflush(stdout);
        live_.clear();
    }
}

void Server::PrintLive(const MessageRow& row) {
    if (config_.quiet) return;
    live_ += row.receivedAt;
    live_ += ' ';
    live_ += row.device;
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
    if (sessions_.empty()) {
        Flush();
        flushTimer_.cancel();
    }
}

}  // namespace quorvel::server
