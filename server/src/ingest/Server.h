// The data server: accepts Quorvel connections and stores their messages in batches.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/Calibration.h"
#include "common/DeviceNames.h"
#include "common/RowView.h"
#include "ingest/Session.h"
#include "ingest/StopSignal.h"
#include "output/LiveOutput.h"
#include "output/Metrics.h"
#include "store/MessageStore.h"
#include "store/WriteQueue.h"
#include "wire/Address.h"

namespace quorvel::server {

// Told on the event loop's thread about connections and committed rows; must not block.
class ServerObserver {
  public:
    // A connection greeted: it now belongs to channel of device.
    virtual void OnOpened(const MessageRow& greeting) = 0;
    // A connection ended (greeted or not).
    virtual void OnClosed(const std::string& peer, const std::string& device,
                          std::optional<int> channel) = 0;
    // Rows just committed, in order of storing: views valid during the call only.
    virtual void OnStored(const std::vector<RowView>& rows) = 0;

  protected:
    ~ServerObserver() = default;
};

struct ServerConfig {
    asio::ip::tcp::endpoint listen;
    std::vector<Cidr> allow;  // empty: every peer may connect
    // Every connection begins with a PROXY protocol header naming the client; the allow-list,
    // the per-address limit and the device are then the client's. proxyFrom: the balancers
    // that may connect (empty: any peer).
    bool proxyProtocol = false;
    std::vector<Cidr> proxyFrom;
    bool quiet = false;         // no live line per stored message
    DeviceNames names;          // shown beside the addresses in live and log lines
    Calibrations calibrations;  // readings in units, stored with each row
    std::chrono::milliseconds flushInterval{100};
    std::size_t flushRows = 2000;  // a batch this large is written at once
    // Rows waiting for the database beyond which no peer is read; the retries, the give-up
    // time and where spilled rows go.
    WriteQueueOptions writes;
    Metrics* metrics = nullptr;          // counters to keep, if any
    ServerObserver* observer = nullptr;  // told about connections and stored rows, if any
    std::chrono::milliseconds greetingTimeout{10000};  // zero: none
    std::size_t maxConnections = 1000;
    std::size_t maxPerAddress = 300;
    // A listening socket bound already (listen then names where), owned from now on; -1: bind
    // listen.
    int listenFd = -1;
    bool announceStop = true;  // log the signal that stops the server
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
    using RowsCommitted = std::function<void(const std::vector<MessageRow>&)>;

    // Binds the listening socket at once (throws when that fails); SIGINT and SIGTERM stop it.
    // The database is opened after this, so a failed bind leaves no new file behind.
    Server(asio::io_context& io, ServerConfig config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    asio::ip::tcp::endpoint LocalEndpoint() const { return acceptor_.local_endpoint(); }
    // Starts the writer thread on store and begins accepting.
    void Start(MessageStore& store);
    // Stops accepting, takes in what every peer has already sent, stores it and closes.
    void Stop();
    // True when the database was given up; the server then stops, spilling what it read.
    bool Failed() const { return failed_; }
    // Committed so far, counted on the loop thread.
    std::size_t StoredCount() const { return stored_; }
    // What became of every message read; complete once the loop has run out.
    const WriteOutcome& Outcome() const { return outcome_; }
    // Called on the loop thread with each batch once it is committed, after its live lines.
    void OnRowsCommitted(RowsCommitted hook) { rowsCommitted_ = std::move(hook); }
    // Replaces the config's observer; before Start.
    void SetObserver(ServerObserver* observer) { config_.observer = observer; }

  private:
    void Store(MessageRow row) override;
    void Forget(const Session* session) override;
    bool Stopping() const override { return stopping_; }
    bool StopRequested() const override { return stopping_ || stopSignal_->Requested(); }
    bool DrainAllowed() const override;
    std::chrono::milliseconds GreetingTimeout() const override { return config_.greetingTimeout; }
    bool ReadingPaused() const override;
    void ResumeLater(std::shared_ptr<Session> session) override;
    bool ExpectsProxyHeader() const override { return config_.proxyProtocol; }
    bool AdmitClient(const Session& session, const std::string& device, std::string* why) override;
    std::string NameOf(const std::string& device) const override;

    void Accept();
    void OnAccept(const asio::error_code& error, asio::ip::tcp::socket socket);
    // Serves a peer, or refuses it over a limit or outside the allow-list.
    void TakeConnection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote);
    // On a stop: takes the connections still in the listen queue, so that what they sent is kept.
    void TakeWaitingConnections();
    // accept failed for want of descriptors: takes the waiting connection on the
    // reserved descriptor and closes it, so its client learns at once.
    void RefuseWithReserve(const asio::error_code& error);
    void Refuse(asio::ip::tcp::socket& socket, RefusalEpisode& episode, const std::string& why);
    void EndEpisode(RefusalEpisode& episode, const std::string& what);
    bool Allowed(const asio::ip::address& address) const;
    // Whether a connection from this peer is taken: the allow-list, or behind a balancer the
    // balancers' ranges (the client is checked once its header names it).
    bool Admitted(const asio::ip::address& peer, std::string* why) const;
    // Stores what is still waiting and ends the stop, once no session is left.
    void FinishStop();
    void ArmFlushTimer();
    void Flush();
    // The one place where committed rows are announced: live lines, the count, the hook.
    void Committed(const std::vector<MessageRow>& rows);
    void ResumePaused();
    // Once every session has ended: hands the last rows to the writer and waits for it.
    void StoreQueuedAndClose();
    void PrintLive(const MessageRow& row);

    ServerConfig config_;
    Metrics ownMetrics_;  // used when the config names none
    Metrics& metrics_;
    asio::io_context& io_;
    std::vector<MessageRow> pending_;  // the batch being collected
    std::unique_ptr<WriteQueue> writes_;
    std::vector<std::weak_ptr<Session>> paused_;  // waiting for room in the write queue
    WriteOutcome outcome_;
    RowsCommitted rowsCommitted_;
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
    bool finished_ = false;  // everything stored and the writer closed
    bool failed_ = false;
    bool closed_ = false;  // the writer has finished
    bool readingPaused_ = false;
    std::size_t stored_ = 0;
};

}  // namespace quorvel::server
