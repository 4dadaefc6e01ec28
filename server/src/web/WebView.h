// The web view: a read-only HTTP server beside the ingest loop, on threads of its own.
// Pages and JSON endpoints, live events of stored rows, and /metrics.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <condition_variable>
#include <mutex>

#include "common/DeviceNames.h"
#include "common/TimeBound.h"
#include "ingest/Server.h"
#include "output/Metrics.h"
#include "web/DeviceBoard.h"
#include "web/EventHub.h"
#include "web/ReadSide.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace quorvel::server::web {

class HttpGate;

struct WebConfig {
    asio::ip::tcp::endpoint listen;   // port 0: a free one
    std::string database;             // read through connections of the web view's own
    DeviceNames names;                // --name, shown on the pages and in /api/devices
    std::size_t readConnections = 4;  // PostgreSQL: the read side's pool
    // HTTP Basic authentication against these users (name -> libcrypt hash); none: open.
    std::map<std::string, std::string> users;
    // HTTPS with this certificate chain and key (PEM files); empty: plain HTTP.
    std::string tlsCertificate;
    std::string tlsKey;
    // A shared database (PostgreSQL): how often the devices page asks it what it received.
    std::chrono::milliseconds followEvery{2000};
    // Debian's libjs-dygraphs, served at /javascript/dygraphs/.
    std::string dygraphsDir = "/usr/share/javascript/dygraphs";
    std::size_t maxSubscribers = 32;  // live event streams at once
    std::size_t workers = 48;         // HTTP connections served at once (streams included)
    std::size_t queued = 32;          // connections waiting for a worker; more get 503
    // HTTP connections at once from one address (more get 503): one address may fill all the
    // event streams and still leave workers to others.
    std::size_t maxPerAddress = 40;
    // A connection whose request head is not in this long after its start or its last answer
    // is closed.
    std::chrono::milliseconds headTimeout{5000};
    std::size_t subscriberQueueBytes = 1 << 20;  // a stream further behind is dropped
    std::size_t socketSendBuffer = 128 << 10;    // the kernel's buffer per HTTP connection
    std::chrono::seconds writeTimeout{5};        // a client that takes no bytes this long is closed
    std::chrono::milliseconds heartbeat{5000};   // a comment on an idle event stream
    std::chrono::milliseconds eventPause{250};   // between two writes to one event stream
};

class WebView final : public ServerObserver {
  public:
    // Binds the listening socket at once; throws when that fails.
    WebView(WebConfig config, Metrics& metrics);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // The address it serves, e.g. "127.0.0.1:8080" or "[::1]:8080".
    std::string Address() const;
    // The listening socket, for processes forked before Start to close.
    int ListeningSocket() const { return listenFd_; }
    // Serves on a thread of its own until Stop.
    void Start();
    // Ends the event streams and the HTTP server; waits for its threads.
    void Stop();

    // ServerObserver: called on the event loop's thread; each returns at once.
    void OnOpened(const MessageRow& greeting) override;
    void OnClosed(const std::string& peer, const std::string& device,
                  std::optional<int> channel) override;
    void OnStored(const std::vector<RowView>& rows) override;

  private:
    void Routes();
    // Whether the request's Authorization names a user of config_.users with its password.
    bool Authorized(const httplib::Request& req) const;
    void Seed();
    // With a shared database: what every server stored lately, every followEvery, until Stop.
    void Follow();

    WebConfig config_;
    Metrics& metrics_;
    std::unique_ptr<ReadSide> reads_;
    DeviceBoard board_;
    EventHub hub_;
    std::unique_ptr<httplib::Server> http_;
    std::unique_ptr<HttpGate> gate_;
    int port_ = 0;
    int listenFd_ = -1;
    std::thread seeding_;
    // Taken before the server reads any message. The board counts every row it is told of
    // from then on, so the history it is seeded with ends here: a seed read later would also
    // count the rows stored before it, twice.
    const std::string seededBefore_ = FormatUtcMicros(NowMicros());
    std::mutex stopMutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;
};

}  // namespace quorvel::server::web
