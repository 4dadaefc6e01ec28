// The data server: accepts Quorvel connections and stores their messages in batches.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Address.h"
#include "Metrics.h"
#include "Session.h"
#include "Storage.h"

namespace quorvel::server {

// Told on the event loop's thread about connections and committed rows; must not block.
class ServerObserver {
  public:
    // A connection greeted: it now belongs to channel of device.
    virtual void OnOpened(const MessageRow& greeting) = 0;
    // A connection ended (greeted or not).
    virtual void OnClosed(const std::string& peer, const std::string& device,
                          std::optional<int> channel) = 0;
    // Rows just committed, in order of storing.
    virtual void OnStored(const std::vector<MessageRow>& rows) = 0;

  protected:
    ~ServerObserver() = default;
};

struct ServerConfig {
    asio::ip::tcp::endpoint listen;
    std::vector<Cidr> allow;  // empty: every peer may connect
    bool quiet = false;       // no live line per stored message
    std::chrono::milliseconds flushInterval{100};
    std::size_t flushRows = 2000;        // a batch this large is written at once
    Metrics* metrics = nullptr;          // counters to keep, if any
    ServerObserver* observer = nullptr;  // told about connections and stored rows, if any
};

class Server final : private SessionHost {
  public:
    // Binds the listening socket at once (throws when that fails); SIGINT and SIGTERM stop it.
    Server(asio::io_context& io, ServerConfig config, MessageStore& store);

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

    void Accept();
    void OnAccept(const asio::error_code& error, asio::ip::tcp::socket socket);
    bool Allowed(const asio::ip::address& address) const;
    void ArmFlushTimer();
    void Flush();
    void PrintLive(const MessageRow& row);

    ServerConfig config_;
    Metrics ownMetrics_;  // used when the config names none
    Metrics& metrics_;
    BatchWriter writer_;
    asio::ip::tcp::acceptor acceptor_;
    asio::signal_set signals_;
    asio::steady_timer flushTimer_;
    asio::steady_timer acceptRetry_;
    std::unordered_map<const Session*, std::shared_ptr<Session>> sessions_;
    bool stopping_ = false;
    bool failed_ = false;
    std::size_t stored_ = 0;
    std::string live_;
};

}  // namespace quorvel::server
