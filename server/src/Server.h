// The data server: accepts Quorvel connections and stores their messages in batches.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Address.h"
#include "LiveOutput.h"
#include "Session.h"
#include "StopSignal.h"
#include "Storage.h"

namespace quorvel::server {

struct ServerConfig {
    asio::ip::tcp::endpoint listen;
    std::vector<Cidr> allow;  // empty: every peer may connect
    bool quiet = false;       // no live line per stored message
    std::chrono::milliseconds flushInterval{100};
    std::size_t flushRows = 2000;                      // a batch this large is written at once
    std::chrono::milliseconds greetingTimeout{10000};  // zero: none
    std::size_t maxConnections = 1000;
    std::size_t maxPerAddress = 300;
};

// Descriptors that connections never take: the database, its journal files, the log,
// the event loop's own and the one kept to turn away connections past the limit.
inline constexpr std::size_t kReservedDescriptors = 64;

// A run of connections closed at once because a limit was reached: logged when it
// begins and, with its count, when a connection is served again.
struct RefusalEpisode {
    bool active = false;
    std::size_t refused = 0;
};

class Server final : private SessionHost {
  public:
    // Binds the listening socket at once (throws when that fails); SIGINT and SIGTERM stop it.
    Server(asio::io_context& io, ServerConfig config, MessageStore& store);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    asio::ip::tcp::endpoint LocalEndpoint() const { return acceptor_.local_endpoint(); }
    void Start();
    // Stops accepting, takes in what every peer has already sent, stores it and closes.
    void Stop();
    // True when the database refused a batch; the server then stops.
    bool Failed() const { return failed_; }
    std::size_t StoredCount() const { return stored_; }

  private:
    void Store(MessageRow row) override;
    void Forget(const Session* session) override;
    bool Stopping() const override { return stopping_; }
    bool StopRequested() const override { return stopping_ || stopSignal_->Requested(); }
    bool DrainAllowed() const override;
    std::chrono::milliseconds GreetingTimeout() const override { return config_.greetingTimeout; }

    void Accept();
    void OnAccept(const asio::error_code& error, asio::ip::tcp::socket socket);
    // accept failed for want of descriptors: takes the waiting connection on the
    // reserved descriptor and closes it, so its client learns at once.
    void RefuseWithReserve(const asio::error_code& error);
    void Refuse(asio::ip::tcp::socket& socket, RefusalEpisode& episode, const std::string& why);
    void EndEpisode(RefusalEpisode& episode, const std::string& what);
    bool Allowed(const asio::ip::address& address) const;
    // Stores what is still waiting and ends the stop, once no session is left.
    void FinishStop();
    void ArmFlushTimer();
    void Flush();
    void PrintLive(const MessageRow& row);

    ServerConfig config_;
    BatchWriter writer_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer flushTimer_;
    asio::steady_timer acceptRetry_;
    asio::ip::tcp::endpoint acceptedFrom_;
    std::unordered_map<const Session*, std::shared_ptr<Session>> sessions_;
    std::unordered_map<std::string, std::size_t> perAddress_;  // open connections per device
    std::unordered_map<std::string, RefusalEpisode> addressEpisodes_;
    RefusalEpisode overloaded_;  // max-connections reached, or out of descriptors
    int reserveFd_ = -1;
    // Before the live output's thread, so that it too leaves the signals to the waiter.
    std::unique_ptr<StopSignal> stopSignal_;
    std::unique_ptr<LiveOutput> liveOutput_;
    std::chrono::steady_clock::time_point drainUntil_;
    std::size_t rowsAtStop_ = 0;
    std::size_t rowsTaken_ = 0;
    bool stopping_ = false;
    bool failed_ = false;
    std::size_t stored_ = 0;
};

}  // namespace quorvel::server
