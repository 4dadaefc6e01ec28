#include "web/WebView.h"

#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "common/Log.h"
#include "common/Password.h"
#include "common/TimeBound.h"
#include "output/Export.h"
#include "web/Assets.h"
#include "web/HttpGate.h"
#include "web/HttpPool.h"
#include "web/MessageQuery.h"
#include "web/RowJson.h"
#include "web/Series.h"
#include "wire/Address.h"

namespace quorvel::server::web {

namespace {

constexpr const char* kJson = "application/json";
// Rows read and sent at a time by /api/messages: some 600 KB of text.
constexpr std::size_t kRowsPerPage = 1000;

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

// The bytes of the regular file at relative inside root once every link is followed, or
// nothing when there is none or it lies outside root (through "..", or a link that leads out).
std::optional<std::string> FileInside(const std::filesystem::path& root,
                                      const std::string& relative) {
    if (relative.find('\0') != std::string::npos) return std::nullopt;
    std::error_code error;
    const auto file = std::filesystem::canonical(root / relative, error);
    if (error || !std::filesystem::is_regular_file(file, error)) return std::nullopt;
    const auto [end, at] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (end != root.end()) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) return std::nullopt;
    return bytes.str();
}

}  // namespace

WebView::WebView(WebConfig config, Metrics& metrics)
    : config_(std::move(config)),
      metrics_(metrics),
      reads_(OpenReadSide(config_.database, config_.readConnections)),
      board_(config_.names),
      hub_(config_.maxSubscribers, config_.subscriberQueueBytes, metrics) {
    if (config_.tlsCertificate.empty()) {
        http_ = std::make_unique<httplib::Server>();
    } else {
        auto tls = std::make_unique<httplib::SSLServer>(config_.tlsCertificate.c_str(),
                                                        config_.tlsKey.c_str());
        if (!tls->is_valid()) {
            throw std::runtime_error("cannot serve HTTPS with the certificate " +
                                     config_.tlsCertificate + " and the key " + config_.tlsKey +
                                     " (missing, unreadable, not PEM or not a pair)");
        }
        http_ = std::move(tls);
    }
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
    // The gate's deadline for a request's head stops once it is in, and starts again after
    // each answer.
    http_->set_logger(
        [](const httplib::Request&, const httplib::Response&) { HttpGate::Answered(); });
    http_->set_payload_max_length(4096);
    http_->set_default_headers({
        // dygraphs styles its plots inline; scripts come from this server only.
        {"Content-Security-Policy",
         "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "frame-ancestors 'none'"},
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
    GateLimits limits;
    limits.perAddress = config_.maxPerAddress;
    limits.headTimeout = config_.headTimeout;
    limits.workers = config_.workers;
    limits.queued = config_.queued;
    limits.writeTimeout = config_.writeTimeout;
    gate_ = std::make_unique<HttpGate>(*http_, listening, limits, metrics_);
    listenFd_ = listening;
}

WebView::~WebView() { Stop(); }

std::string WebView::Address() const {
    return EndpointText(
        asio::ip::tcp::endpoint(config_.listen.address(), static_cast<unsigned short>(port_)));
}

void WebView::Start() {
    gate_->Start();
    seeding_ = std::thread([this] { Seed(); });
}

void WebView::Stop() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    stopping_.notify_all();
    hub_.Stop();
    if (seeding_.joinable()) seeding_.join();
    gate_->Stop();
}

void WebView::Seed() {
    try {
        const auto now = DeviceBoard::Clock::now();
        const std::time_t hourAgo = DeviceBoard::Clock::to_time_t(now) - 3600;
        std::tm utc{};
        gmtime_r(&hourAgo, &utc);
        char since[32];
        std::strftime(since, sizeof since, "%Y-%m-%dT%H:%M:%S", &utc);
        board_.Seed(reads_->LastMessages(), reads_->InvalidSince(since, seededBefore_), now);
    } catch (const std::exception& e) {
        LogLine(std::string("web view: cannot read the devices' history: ") + e.what());
    }
    if (reads_->Shared()) Follow();
}

namespace {

// The received_at text form of a time back from now, to the second.
std::string SecondsAgo(int seconds) {
    const std::time_t at = std::time(nullptr) - seconds;
    std::tm utc{};
    gmtime_r(&at, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return text;
}

}  // namespace

void WebView::Follow() {
    bool failing = false;
    std::unique_lock<std::mutex> lock(stopMutex_);
    while (!stopped_) {
        lock.unlock();
        try {
            // Only the last kRateSeconds: the board keeps each channel's newest time from poll
            // to poll, so a query never reads more than those seconds' rows.
            const std::string since = SecondsAgo(DeviceBoard::kRateSeconds);
            board_.Follow(reads_->ReceivedSince(since, since));
            if (failing) LogLine("web view: reading the shared database works again");
            failing = false;
        } catch (const std::exception& e) {
            if (!failing)
                LogLine(std::string("web view: cannot read the shared database: ") + e.what());
            failing = true;
        }
        lock.lock();
        stopping_.wait_for(lock, config_.followEvery, [this] { return stopped_; });
    }
}

void WebView::OnOpened(const MessageRow& greeting) { board_.Opened(greeting); }

void WebView::OnClosed(const std::string& peer, const std::string& device,
                       std::optional<int> channel) {
    board_.Closed(peer, device, channel, DeviceBoard::Clock::now());
}

void WebView::OnStored(const std::vector<RowView>& rows) {
    try {
        board_.Stored(rows, DeviceBoard::Clock::now());
        hub_.Publish(rows);
    } catch (const std::exception& e) {
        LogLine(std::string("web view: ") + e.what());
    }
}

namespace {

// RFC 4648 base64, or nothing for text that is not.
std::optional<std::string> FromBase64(std::string_view text) {
    std::string out;
    unsigned bits = 0;
    int count = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            value = c - '0' + 52;
        } else if (c == '+') {
            value = 62;
        } else if (c == '/') {
            value = 63;
        } else if (c == '=') {
            ++padding;
            continue;
        } else {
            return std::nullopt;
        }
        if (padding > 0) return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

}  // namespace

bool WebView::Authorized(const httplib::Request& req) const {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kBasic = "Basic ";
    if (header.size() <= kBasic.size() || header.compare(0, kBasic.size(), kBasic) != 0) {
        return false;
    }
    std::optional<std::string> pair = FromBase64(std::string_view(header).substr(kBasic.size()));
    if (!pair) return false;
    const std::size_t colon = pair->find(':');
    bool ok = false;
    if (colon != std::string::npos) {
        const auto user = config_.users.find(pair->substr(0, colon));
        ok = user != config_.users.end() && PasswordMatches(pair->substr(colon + 1), user->second);
    }
    explicit_bzero(pair->data(), pair->size());
    return ok;
}

void WebView::Routes() {
    httplib::Server& http = *http_;
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        metrics_.httpRequests.fetch_add(1, std::memory_order_relaxed);
        HttpGate::HeadRead();
        if (HttpPool::Refusing()) {
            res.set_header("Connection", "close");
            Fail(res, 503, "too many HTTP clients; try again later");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!config_.users.empty() && !Authorized(req)) {
            // Nothing of the data: only the challenge.
            res.set_header("WWW-Authenticate", "Basic realm=\"quorvel\", charset=\"UTF-8\"");
            Fail(res, 401, "authentication required");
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
    std::error_code noLibrary;
    const std::filesystem::path library =
        std::filesystem::canonical(config_.dygraphsDir, noLibrary);
    if (noLibrary || !std::filesystem::is_directory(library)) {
        LogLine("web view: no charting library in " + config_.dygraphsDir +
                " (install libjs-dygraphs); pages show no plots");
    } else {
        http.Get(R"(/javascript/dygraphs/(.+))",
                 [library](const httplib::Request& req, httplib::Response& res) {
                     const auto file = FileInside(library, req.matches[1].str());
                     if (!file) return Fail(res, 404, "not found");
                     res.set_content(*file, ContentType(req.path));
                 });
    }

    http.Get("/api/devices", [this](const httplib::Request& req, httplib::Response& res) {
        if (!req.params.empty()) return Fail(res, 400, "/api/devices takes no parameters");
        res.set_content(board_.Json(DeviceBoard::Clock::now()), kJson);
    });

    auto messages = [this](const httplib::Request& req, httplib::Response& res, bool csv) {
        const ParsedQuery parsed = ParseMessageQuery(Params(req));
        if (!parsed.query) return Fail(res, 400, parsed.error);
        // A page of rows at a time, so that no answer is held whole (100,000 rows are some
        // 60 MB as rows and text).
        std::shared_ptr<ReadSide::Answer> answer = reads_->Messages(*parsed.query);
        const std::int64_t limit = parsed.query->limit;
        if (csv) {
            res.set_header("Content-Disposition",
                           "attachment; filename=\"" + FileName(parsed.query->device) + "\"");
        }
        res.set_chunked_content_provider(
            csv ? "text/csv; charset=utf-8" : kJson,
            [answer, csv, limit, begun = false](std::size_t, httplib::DataSink& sink) mutable {
                std::string text;
                if (!begun) {
                    text = csv ? std::string(kExportColumns) + "\r\n"
                               : "{\"limit\":" + std::to_string(limit) +
                                     ",\"truncated\":" + (answer->Truncated() ? "true" : "false") +
                                     ",\"rows\":[";
                }
                const auto rows = answer->Next(kRowsPerPage);
                for (const MessageRow& row : rows) {
                    if (csv) {
                        text += FormatCsv(row);
                    } else {
                        if (begun || &row != &rows.front()) text += ",\n";
                        AppendRowJson(text, row);
                    }
                }
                begun = true;
                const bool last = rows.size() < kRowsPerPage;
                if (last && !csv) text += "]}\n";
                if (!text.empty() && !sink.write(text.data(), text.size())) return false;
                if (last) sink.done();
                return true;
            });
    };
    http.Get("/api/messages", [messages](const httplib::Request& req, httplib::Response& res) {
        messages(req, res, false);
    });
    http.Get("/api/messages.csv", [messages](const httplib::Request& req, httplib::Response& res) {
        messages(req, res, true);
    });

    auto series = [this](const httplib::Request& req, httplib::Response& res, bool csv) {
        const ParsedSeriesQuery parsed = ParseSeriesQuery(Params(req), NowMicros());
        if (!parsed.query) return Fail(res, 400, parsed.error);
        SeriesBuilder builder(*parsed.query);
        const bool truncated = reads_->ReadSeries(builder);
        const SeriesBuilder::Result result = builder.Finish();
        if (csv) {
            res.set_header("Content-Disposition",
                           "attachment; filename=\"" + FileName(parsed.query->device) + "\"");
            res.set_content(SeriesCsv(result), "text/csv; charset=utf-8");
        } else {
            res.set_content(SeriesJson(builder, result, truncated), kJson);
        }
    };
    http.Get("/api/series", [series](const httplib::Request& req, httplib::Response& res) {
        series(req, res, false);
    });
    http.Get("/api/series.csv", [series](const httplib::Request& req, httplib::Response& res) {
        series(req, res, true);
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
        res.set_content(FormatPrometheus(metrics_) + board_.Prometheus(),
                        "text/plain; version=0.0.4; charset=utf-8");
    });
}

}  // namespace quorvel::server::web
