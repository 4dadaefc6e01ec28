#include "ingest/Server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include "common/Log.h"
#include "common/RowView.h"
#include "output/LiveLine.h"
#include "wire/Escape.h"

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

// A reset rather than a close: the client's next write fails at once, instead of
// being taken by its kernel and lost.
void AbortiveClose(int fd) {
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

}  // namespace

// At a stop, sessions read on for at most this long and this many more messages in
// all: enough for what the kernel holds for every peer, and little enough to store at once.
constexpr std::chrono::milliseconds kStopReadTime{1000};
constexpr std::size_t kStopRows = 250000;

Server::Server(asio::io_context& io, ServerConfig config)
    : config_(std::move(config)),
      metrics_(config_.metrics ? *config_.metrics : ownMetrics_),
      io_(io),
      acceptor_(io),
      flushTimer_(io),
      acceptRetry_(io) {
    if (config_.listenFd >= 0) {
        // Bound and listening already, shared with the other readers.
        acceptor_.assign(config_.listen.protocol(), config_.listenFd);
    } else {
        acceptor_.open(config_.listen.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        if (config_.listen.address().is_v6()) {
            // "[::]:PORT" then serves IPv4 peers too, as mapped addresses.
            asio::error_code ignored;
            acceptor_.set_option(asio::ip::v6_only(false), ignored);
        }
        asio::error_code error;
        acceptor_.bind(config_.listen, error);
        if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
        if (error) {
            throw std::runtime_error("cannot listen on " + EndpointText(config_.listen) + ": " +
                                     error.message());
        }
    }
    reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    stopSignal_ = std::make_unique<StopSignal>(
        io, [this] { Stop(); }, config_.announceStop);
    if (!config_.quiet) liveOutput_ = std::make_unique<LiveOutput>(STDOUT_FILENO);
}

Server::~Server() {
    if (reserveFd_ >= 0) ::close(reserveFd_);
}

void Server::Start(MessageStore& store) {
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
    config_.writes.onBatch = [this](std::size_t rows, std::chrono::microseconds took) {
        metrics_.ObserveBatch(rows, took);
    };
    writes_ = std::make_unique<WriteQueue>(store, config_.writes, std::move(events));
    Accept();
    ArmFlushTimer();
}

void Server::Accept() {
    acceptor_.async_accept(acceptedFrom_,
                           [this](const asio::error_code& error, asio::ip::tcp::socket socket) {
                               OnAccept(error, std::move(socket));
                           });
}

void Server::OnAccept(const asio::error_code& error, asio::ip::tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (stopping_) {
        // Accepted just before the stop closed the acceptor: its bytes are kept too.
        if (!error && !finished_) TakeConnection(std::move(socket), acceptedFrom_);
        return;
    }
    if (error == asio::error::no_descriptors || error.value() == ENFILE) {
        RefuseWithReserve(error);
        return;
    }
    if (error) {
        LogLine("accept failed: " + error.message());
        acceptRetry_.expires_after(std::chrono::milliseconds(100));
        acceptRetry_.async_wait([this](const asio::error_code& waitError) {
            if (!waitError && !stopping_) Accept();
        });
        return;
    }
    // The address accept gave: a peer that has reset since is still known by it.
    TakeConnection(std::move(socket), acceptedFrom_);
    Accept();
}

void Server::TakeConnection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote) {
    const std::string device = Unmapped(remote.address()).to_string();
    if (std::string why; !Admitted(remote.address(), &why)) {
        LogLine("refused peer " + EndpointText(remote) + ": " + why);
        metrics_.CountClosed(CloseCause::kRefused);
        asio::error_code ignored;
        socket.close(ignored);
    } else if (sessions_.size() >= config_.maxConnections) {
        Refuse(socket, overloaded_,
               "connection limit of " + std::to_string(config_.maxConnections) + " reached");
    } else if (!config_.proxyProtocol && perAddress_[device] >= config_.maxPerAddress) {
        // (Behind a balancer every connection comes from it: the limit is the client's.)
        Refuse(socket, addressEpisodes_[device],
               device + " has " + std::to_string(config_.maxPerAddress) +
                   " connections, the most one address may have");
    } else {
        EndEpisode(overloaded_, "connections");
        const auto episode = addressEpisodes_.find(device);
        if (episode != addressEpisodes_.end()) {
            EndEpisode(episode->second, device + "'s connections");
            addressEpisodes_.erase(episode);
        }
        SetKeepalive(socket);
        ++perAddress_[device];
        auto session =
            std::make_shared<Session>(std::move(socket), remote, static_cast<SessionHost&>(*this),
                                      config_.names.NameOf(device));
        sessions_.emplace(session.get(), session);
        metrics_.connectionsOpen[Metrics::kNoChannel].fetch_add(1, std::memory_order_relaxed);
        session->Start();
        if (stopping_) session->Shutdown();
    }
}

void Server::TakeWaitingConnections() {
    // Their handshakes are done and their bytes acknowledged: a peer in the listen
    // queue has sent as surely as one the loop has already taken.
    asio::error_code error;
    acceptor_.non_blocking(true, error);
    while (!error) {
        asio::ip::tcp::endpoint remote;
        asio::ip::tcp::socket socket = acceptor_.accept(remote, error);
        if (!error) TakeConnection(std::move(socket), remote);
    }
}

void Server::Refuse(asio::ip::tcp::socket& socket, RefusalEpisode& episode,
                    const std::string& why) {
    if (!episode.active) {
        episode = RefusalEpisode{true, 0};
        LogLine(why + ": closing new connections at once");
    }
    ++episode.refused;
    metrics_.CountClosed(CloseCause::kOverLimit);
    AbortiveClose(socket.release());
}

void Server::EndEpisode(RefusalEpisode& episode, const std::string& what) {
    if (!episode.active) return;
    LogLine("serving " + what + " again; " + std::to_string(episode.refused) +
            " were closed at once");
    episode = RefusalEpisode{};
}

void Server::RefuseWithReserve(const asio::error_code& error) {
    if (!overloaded_.active) {
        overloaded_ = RefusalEpisode{true, 0};
        LogLine("out of descriptors (" + error.message() + "): closing new connections at once");
    }
    bool refused = false;
    if (reserveFd_ >= 0) {
        ::close(reserveFd_);
        const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            AbortiveClose(fd);
            ++overloaded_.refused;
            metrics_.CountClosed(CloseCause::kOverLimit);
            refused = true;
        }
        reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (refused) {
        Accept();
        return;
    }
    // Nothing to take it with: try again a little later instead of spinning.
    acceptRetry_.expires_after(std::chrono::milliseconds(100));
    acceptRetry_.async_wait([this](const asio::error_code& waitError) {
        if (!waitError && !stopping_) Accept();
    });
}

namespace {

bool InRanges(const std::vector<Cidr>& ranges, const asio::ip::address& address) {
    if (ranges.empty()) return true;
    for (const Cidr& range : ranges) {
        if (range.Contains(address)) return true;
    }
    return false;
}

}  // namespace

bool Server::Allowed(const asio::ip::address& address) const {
    return InRanges(config_.allow, address);
}

bool Server::Admitted(const asio::ip::address& peer, std::string* why) const {
    if (config_.proxyProtocol) {
        *why = "not a balancer of --proxy-from";
        return InRanges(config_.proxyFrom, peer);
    }
    *why = "not in the allow-list";
    return Allowed(peer);
}

bool Server::AdmitClient(const Session& session, const std::string& device, std::string* why) {
    asio::error_code bad;
    const auto address = asio::ip::make_address(device, bad);
    if (bad || !Allowed(address)) {
        *why = "not in the allow-list";
        return false;
    }
    if (device == session.Device()) return true;
    if (const auto count = perAddress_.find(device);
        count != perAddress_.end() && count->second >= config_.maxPerAddress) {
        *why = device + " has " + std::to_string(config_.maxPerAddress) +
               " connections, the most one address may have";
        return false;
    }
    // The connection counts for its client from now on, no more for the balancer.
    ++perAddress_[device];
    const auto balancer = perAddress_.find(session.Device());
    if (balancer != perAddress_.end() && --balancer->second == 0) perAddress_.erase(balancer);
    return true;
}

std::string Server::NameOf(const std::string& device) const { return config_.names.NameOf(device); }

bool Server::DrainAllowed() const {
    return std::chrono::steady_clock::now() < drainUntil_ && rowsTaken_ - rowsAtStop_ < kStopRows;
}

void Server::Store(MessageRow row) {
    config_.calibrations.Apply(row);
    if (row.kind == "greeting" && row.valid) {
        metrics_.connectionsOpen[Metrics::kNoChannel].fetch_sub(1, std::memory_order_relaxed);
        metrics_.connectionsOpen[Metrics::Slot(row.channel)].fetch_add(1,
                                                                       std::memory_order_relaxed);
        if (config_.observer) config_.observer->OnOpened(row);
    }
    ++rowsTaken_;
    pending_.push_back(std::move(row));
    if (pending_.size() >= config_.flushRows) Flush();
}

void Server::Forget(const Session* session) {
    const auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    metrics_.connectionsOpen[Metrics::Slot(session->Channel())].fetch_sub(
        1, std::memory_order_relaxed);
    metrics_.CountClosed(session->Cause());
    if (config_.observer) {
        config_.observer->OnClosed(session->Peer(), session->Device(), session->Channel());
    }
    const auto count = perAddress_.find(session->Device());
    if (count != perAddress_.end() && --count->second == 0) perAddress_.erase(count);
    sessions_.erase(it);
    if (stopping_ && sessions_.empty()) FinishStop();
}

bool Server::ReadingPaused() const { return writes_ && writes_->Full(); }

void Server::ResumeLater(std::shared_ptr<Session> session) {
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
    waiting.swap(paused_);
    for (const auto& weak : waiting) {
        if (auto session = weak.lock()) session->ResumeReading();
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
    if (!writes_ || closed_ || pending_.empty()) return;
    writes_->Push(std::move(pending_));
    pending_.clear();
}

void Server::StoreQueuedAndClose() {
    if (closed_ || !writes_) return;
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
        metrics_.CountStored(ViewOf(row));
        PrintLive(row);
    }
    if (config_.observer) {
        std::vector<RowView> views;
        views.reserve(rows.size());
        for (const MessageRow& row : rows) views.push_back(ViewOf(row));
        config_.observer->OnStored(views);
    }
    if (rowsCommitted_) rowsCommitted_(rows);
}

void Server::PrintLive(const MessageRow& row) {
    if (liveOutput_) liveOutput_->Line(LiveLine(row, config_.names));
}

// The stop: no new connections; each session reads what its peer had already sent, up
// to a message boundary, within the stop's budget, and closes; then everything read
// is stored.
void Server::Stop() {
    if (stopping_) return;
    stopping_ = true;
    drainUntil_ = std::chrono::steady_clock::now() + kStopReadTime;
    rowsAtStop_ = rowsTaken_;
    TakeWaitingConnections();
    asio::error_code ignored;
    acceptor_.close(ignored);
    acceptRetry_.cancel();
    // Copies: a session may forget itself while it shuts down.
    std::vector<std::shared_ptr<Session>> open;
    open.reserve(sessions_.size());
    for (const auto& entry : sessions_) open.push_back(entry.second);
    for (const auto& session : open) session->Shutdown();
    // Paused sessions have no read to cancel: their Shutdown has begun their drain.
    paused_.clear();
    readingPaused_ = false;
    // After any accept that completed before the acceptor closed has been taken.
    asio::post(acceptor_.get_executor(), [this] {
        if (sessions_.empty()) FinishStop();
    });
}

void Server::FinishStop() {
    if (finished_) return;
    finished_ = true;
    EndEpisode(overloaded_, "connections");
    // The live output finishes when the server goes, after the last commits' lines.
    StoreQueuedAndClose();
}

}  // namespace quorvel::server
