#include "web/WebView.h"

#include <httplib.h>

#include <string_view>

#include "common/Log.h"
#include "output/Export.h"
#include "web/Assets.h"
#include "web/HttpPool.h"
#include "web/MessageQuery.h"
#include "web/RowJson.h"
#include "wire/Address.h"

namespace quorvel::server::web {

namespace {

constexpr const char* kJson = "application/json";

const char* ContentType(std::string_view path) {
    auto endsWith = [path](std::string_view end) {
        return path.size() >= end.size() && path.substr(path.size() - end.size()) == end;
    };
    if (endsWith(".html")) return "text/html; charset=utf-8";
    if (endsWith(".js")) return "text/javascript; charset=utf-8";
    if (endsWith(".css")) return "text/css; charset=utf-8";
    if (endsWith(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

void Fail(httplib::Response& res, int status, const std::string& message) {
    std::string body = "{\"error\":";
    AppendJsonString(body, message);
    body += "}\n";
    res.status = status;
    res.set_content(body, kJson);
}

// The parameters of a request as one multimap (cpp-httplib keeps them so already).
const std::multimap<std::string, std::string>& Params(const httplib::Request& req) {
    return req.params;
}

// A file name for a download: the device's address with anything unusual replaced.
std::string FileName(const std::optional<std::string>& device) {
    std::string name = "quorvel-" + device.value_or("all");
    for (char& c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!plain) c = '_';
    }
    return name + ".csv";
}

}  // namespace

WebView::WebView(WebConfig config, Metrics& metrics)
    : config_(std::move(config)),
      metrics_(metrics),
      hub_(config_.maxSubscribers, config_.subscriberQueueBytes, metrics),
      http_(std::make_unique<httplib::Server>()) {
    const std::size_t workers = config_.workers;
    const std::size_t queued = config_.queued;
    // cpp-httplib owns the queue it is given and deletes it when it stops serving.
    http_->new_task_queue = [workers, queued, &metrics]() -> httplib::TaskQueue* {
        return std::make_unique<HttpPool>(workers, queued, metrics).release();
    };
    // Only SO_REUSEADDR: cpp-httplib's default also sets SO_REUSEPORT, which would let a
    // second server share the port instead of failing. A fixed send buffer, which accepted
    // connections inherit, bounds what the kernel holds for a client that stops reading.
    const int sendBuffer = static_cast<int>(config_.socketSendBuffer);
    socket_t listening = INVALID_SOCKET;
    http_->set_socket_options([sendBuffer, &listening](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        listening = sock;
    });
    http_->set_read_timeout(5, 0);
    http_->set_write_timeout(config_.writeTimeout.count(), 0);
    http_->set_keep_alive_timeout(2);
    http_->set_keep_alive_max_count(100);
    http_->set_payload_max_length(4096);
    http_->set_default_headers({
        {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    });
    Routes();

    const std::string host = config_.listen.address().to_string();
    const int port = config_.listen.port();
    if (port == 0) {
        port_ = http_->bind_to_any_port(host);
    } else {
        port_ = http_->bind_to_port(host, port) ? port : -1;
    }
    if (port_ <= 0) {
        throw std::runtime_error("cannot listen for the web view on " +
                                 EndpointText(config_.listen));
    }
    // cpp-httplib listens with a backlog of 5, which a page's burst of requests can overflow
    // (a connection then waits a second for its SYN to be sent again); listen again with more.
    http_->set_socket_options([](socket_t) {});
    if (listening != INVALID_SOCKET) ::listen(listening, SOMAXCONN);
}

WebView::~WebView() { Stop(); }

std::string WebView::Address() const {
    return EndpointText(
        asio::ip::tcp::endpoint(config_.listen.address(), static_cast<unsigned short>(port_)));
}

void WebView::Start() {
    serving_ = std::thread([this] { http_->listen_after_bind(); });
    seeding_ = std::thread([this] { Seed(); });
}

void WebView::Stop() {
    if (stopped_) return;
    stopped_ = true;
    hub_.Stop();
    if (seeding_.joinable()) seeding_.join();
    if (serving_.joinable()) {
        // stop() only takes effect once the server is running.
        while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        http_->stop();
        serving_.join();
    }
}

void WebView::Seed() {
    try {
        ReadOnlyDatabase db(config_.database);
        const auto now = DeviceBoard::Clock::now();
        const std::time_t hourAgo = DeviceBoard::Clock::to_time_t(now) - 3600;
        std::tm utc{};
        gmtime_r(&hourAgo, &utc);
        char since[32];
        std::strftime(since, sizeof since, "%Y-%m-%dT%H:%M:%S", &utc);
        board_.Seed(db.LastMessages(), db.InvalidSince(since), now);
    } catch (const std::exception& e) {
        LogLine(std::string("web view: cannot read the devices' history: ") + e.what());
    }
}

void WebView::OnOpened(const MessageRow& greeting) { board_.Opened(greeting); }

void WebView::OnClosed(const std::string& peer, const std::string& device,
                       std::optional<int> channel) {
    board_.Closed(peer, device, channel, DeviceBoard::Clock::now());
}

void WebView::OnStored(const std::vector<MessageRow>& rows) {
    try {
        board_.Stored(rows, DeviceBoard::Clock::now());
        hub_.Publish(rows);
    } catch (const std::exception& e) {
        LogLine(std::string("web view: ") + e.what());
    }
}

void WebView::Routes() {
    httplib::Server& http = *http_;
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        metrics_.httpRequests.fetch_add(1, std::memory_order_relaxed);
        if (HttpPool::Refusing()) {
            res.set_header("Connection", "close");
            Fail(res, 503, "too many HTTP clients; try again later");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            res.set_header("Allow", "GET, HEAD");
            Fail(res, 405, "the web view is read-only: only GET and HEAD");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) Fail(res, res.status, res.status == 404 ? "not found" : "error");
    });
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
            std::string what = "internal error";
            try {
                if (error) std::rethrow_exception(error);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            Fail(res, 500, what);
        });

    for (const Asset& asset : Assets()) {
        const std::string path = asset.path;
        auto serve = [asset](const httplib::Request&, httplib::Response& res) {
            res.set_content(reinterpret_cast<const char*>(asset.data), asset.size,
                            ContentType(asset.path));
        };
        http.Get(path, serve);
        if (path == "/index.html") http.Get("/", serve);
    }
    if (!http.set_mount_point("/javascript/dygraphs", config_.dygraphsDir)) {
        LogLine("web view: no charting library in " + config_.dygraphsDir +
                " (install libjs-dygraphs); pages show no plots");
    }

    http.Get("/api/devices", [this](const httplib::Request& req, httplib::Response& res) {
        if (!req.params.empty()) return Fail(res, 400, "/api/devices takes no parameters");
        res.set_content(board_.Json(DeviceBoard::Clock::now()), kJson);
    });

    auto messages = [this](const httplib::Request& req, httplib::Response& res, bool csv) {
        const ParsedQuery parsed = ParseMessageQuery(Params(req));
        if (!parsed.query) return Fail(res, 400, parsed.error);
        ReadOnlyDatabase db(config_.database);
        bool truncated = false;
        const auto rows = db.Messages(*parsed.query, truncated);
        std::string body;
        if (csv) {
            body = std::string(kExportColumns) + "\r\n";
            for (const MessageRow& row : rows) body += FormatCsv(row);
            res.set_header("Content-Disposition",
                           "attachment; filename=\"" + FileName(parsed.query->device) + "\"");
            res.set_content(body, "text/csv; charset=utf-8");
            return;
        }
        body = "{\"limit\":" + std::to_string(parsed.query->limit) +
               ",\"truncated\":" + (truncated ? "true" : "false") + ",\"rows\":[";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i) body += ",\n";
            AppendRowJson(body, rows[i]);
        }
        body += "]}\n";
        res.set_content(body, kJson);
    };
    http.Get("/api/messages", [messages](const httplib::Request& req, httplib::Response& res) {
        messages(req, res, false);
    });
    http.Get("/api/messages.csv", [messages](const httplib::Request& req, httplib::Response& res) {
        messages(req, res, true);
    });

    http.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
        std::optional<std::string> device;
        for (const auto& [name, value] : req.params) {
            if (name != "device" || req.params.count(name) > 1 || value.empty() ||
                value.size() > 100) {
                return Fail(res, 400, "/api/events takes one parameter: device=ADDRESS");
            }
            device = value;
        }
        if (req.method == "HEAD") {
            res.set_header("Content-Type", "text/event-stream");
            return;
        }
        auto subscriber = hub_.Subscribe(device);
        if (!subscriber) {
            return Fail(res, 503,
                        "too many live event streams (" + std::to_string(config_.maxSubscribers) +
                            "); try again later");
        }
        const auto heartbeat = config_.heartbeat;
        const auto pause = config_.eventPause;
        res.set_chunked_content_provider(
            "text/event-stream",
            [subscriber, heartbeat, pause](std::size_t offset, httplib::DataSink& sink) {
                if (offset == 0) {
                    // Opens the stream at once; a lost stream is retried after 2 s.
                    const std::string hello = "retry: 2000\n: subscribed\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                std::vector<std::shared_ptr<const std::string>> events;
                // An idle stream wakes only for its heartbeat; Stop and a drop end the wait.
                switch (subscriber->Take(events, heartbeat)) {
                    case Subscriber::Wait::kEnd:
                        return false;
                    case Subscriber::Wait::kIdle: {
                        // Finds a reader that went away while nothing happened.
                        const std::string comment = ": idle\n\n";
                        return sink.write(comment.data(), comment.size());
                    }
                    case Subscriber::Wait::kEvents:
                        break;
                }
                // One write for what has gathered, then a pause, so a stream costs a few
                // writes a second however many batches are committed. A stream with much
                // to send goes on at once, so that its queue does not overflow.
                std::string text;
                for (const auto& event : events) text += *event;
                if (!sink.write(text.data(), text.size())) return false;
                if (text.size() < Subscriber::kBusyBytes) subscriber->Pause(pause);
                return true;
            },
            [this, subscriber](bool) { hub_.Unsubscribe(subscriber); });
    });

    http.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(FormatPrometheus(metrics_), "text/plain; version=0.0.4; charset=utf-8");
    });
}

}  // namespace quorvel::server::web
