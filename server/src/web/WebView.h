// The web view: a read-only HTTP server beside the ingest loop, on threads of its own.
// Pages and JSON endpoints, live events of stored rows, and /metrics.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ingest/Server.h"
#include "output/Metrics.h"
#include "web/DeviceBoard.h"
#include "web/EventHub.h"

namespace httplib {
class Server;
}

namespace quorvel::server::web {

struct WebConfig {
    asio::ip::tcp::endpoint listen;  // port 0: a free one
    std::string database;            // read through connections of the web view's own
    // Debian's libjs-dygraphs, served at /javascript/dygraphs/.
    std::string dygraphsDir = "/usr/share/javascript/dygraphs";
    std::size_t maxSubscribers = 32;  // live event streams at once
    std::size_t workers = 48;         // HTTP connections served at once (streams included)
    std::size_t queued = 32;          // connections waiting for a worker; more get 503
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
    // Serves on a thread of its own until Stop.
    void Start();
    // Ends the event streams and the HTTP server; waits for its threads.
    void Stop();

    // ServerObserver: called on the event loop's thread; each returns at once.
    void OnOpened(const MessageRow& greeting) override;
    void OnClosed(const std::string& peer, const std::string& device,
                  std::optional<int> channel) override;
    void OnStored(const std::vector<MessageRow>& rows) override;

  private:
    void Routes();
    void Seed();

    WebConfig config_;
    Metrics& metrics_;
    DeviceBoard board_;
    EventHub hub_;
    std::unique_ptr<httplib::Server> http_;
    int port_ = 0;
    std::thread serving_;
    std::thread seeding_;
    bool stopped_ = false;
};

}  // namespace quorvel::server::web
