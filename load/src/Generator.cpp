/*
 * Drives simulated clients over TCP and reports what each of their connections sent. RunGenerator
 * deals the clients out to threads, each running one Engine whose epoll loop opens connections at
 * a limited rate, produces messages by timer or as fast as the sockets take them, and drains them
 * after the stop. While the threads run, an Engine's connections belong to its own thread, and
 * just the stop flag and the end of the connect phase cross over, as atomics. After the join the
 * reports are collected and written in the byte layout that DecodeReports reads.
 */
#include "Generator.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <queue>
#include <random>
#include <thread>
#include <utility>

#include "Messages.h"

namespace quorvel::load {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMs = 1000000;  // nanoseconds
// A connection whose unsent bytes reach this no longer takes new messages (the
// real client would be blocked in its write).
constexpr std::size_t kPendingCap = 64 * 1024;
// Rate max: refill a connection's buffer to about this much.
constexpr std::size_t kMaxRateChunk = 16 * 1024;
// After the stop, 5 s are allowed for handing buffered bytes to the kernel and 5 s more for their
// acknowledgement, so draining gives up after about 10 s.
constexpr std::int64_t kFlushLimitNs = 5000 * kMs;
constexpr std::int64_t kAckLimitNs = 5000 * kMs;

// Monotonic, for timers and timeouts: a change of the system clock does not disturb them.
std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Wall-clock time, for the stamps in the reports, which count from an origin given in microseconds
// since the epoch.
std::int64_t WallUs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string Endpoint(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Owns one descriptor and closes it once. Moving leaves -1 behind, so a Connection can be moved
// into the vector without its socket being closed.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int Get() const { return fd_; }
    void Reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// States only move forward: waiting, connecting, open, done. Fail jumps to kDone from whichever
// state the connection is in.
enum class State { kWaiting, kConnecting, kOpen, kDone };

struct Connection {
    ConnectionReport report;
    State state = State::kWaiting;
    Fd fd;
    std::string out;
    // Bytes of out before this position have been sent; the rest still wait.
    std::size_t outAt = 0;
    std::uint64_t nextSeq = 0;
    // Terminators handed to the kernel, the greeting's included, from which Write derives the
    // count of whole messages.
    std::uint64_t nulsWritten = 0;
    std::int64_t connectStartNs = 0;
    // The mask last registered with epoll, which lets WantEvents skip a system call when nothing
    // changes.
    std::uint32_t events = 0;
};

// One thread's clients and its epoll loop.
class Engine {
  public:
    // config and stop are held by reference and must outlive the engine.
    Engine(const GeneratorConfig& config, std::vector<std::uint32_t> clients, double connectRate,
           const std::atomic<bool>& stop)
        : config_(config),
          connectRate_(connectRate),
          stop_(stop),
          random_(clients.empty() ? 0 : clients.front()) {
        for (const std::uint32_t client : clients) {
            for (int channel = 0; channel < kChannels; ++channel) {
                Connection c;
                c.report.client = client;
                c.report.channel = static_cast<std::uint8_t>(channel);
                connections_.push_back(std::move(c));
            }
        }
    }

    void Run();
    bool ConnectPhaseOver() const { return connectPhaseOver_.load(); }
    std::vector<Connection>& Connections() { return connections_; }

  private:
    struct Timer {
        std::int64_t due;
        std::size_t index;
        // With std::greater this puts the earliest due time on top of the queue.
        bool operator>(const Timer& other) const { return due > other.due; }
    };

    void OpenDue(std::int64_t now);
    void Open(std::size_t index, std::int64_t now);
    void Connected(std::size_t index, std::int64_t now);
    void Fail(Connection& c, const std::string& why);
    void OnEvent(std::size_t index, std::uint32_t events);
    void Write(Connection& c);
    void WantEvents(Connection& c, std::uint32_t events);
    void Produce(Connection& c, std::size_t messages);
    void FireTimers(std::int64_t now);
    std::int64_t Period(int channel) const;
    bool Flushed() const;
    bool Acked() const;

    const GeneratorConfig& config_;
    double connectRate_;
    const std::atomic<bool>& stop_;
    // Filled in the constructor and not resized afterwards: timers and epoll events refer to
    // connections by index, and WantEvents works out an index from an address.
    std::vector<Connection> connections_;
    Fd epoll_;
    std::size_t opened_ = 0;   // connections started so far, in order
    std::size_t settled_ = 0;  // connections open or failed
    std::int64_t startNs_ = 0;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
    std::atomic<bool> connectPhaseOver_{false};
    std::mt19937_64 random_;
    bool stopping_ = false;
};

// Time between ticks in nanoseconds. Channel 2 sends two messages per tick, so its 200 ms amount
// to 10 messages a second.
std::int64_t Engine::Period(int channel) const {
    switch (channel) {
        case 0:
            return config_.count0PeriodMs * kMs;
        case 1:
            return 5000 * kMs;
        default:
            return 200 * kMs;
    }
}

void Engine::WantEvents(Connection& c, std::uint32_t events) {
    if (c.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = static_cast<std::uint64_t>(&c - connections_.data());
    epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, c.fd.Get(), &ev);
    c.events = events;
}

void Engine::OpenDue(std::int64_t now) {
    const double elapsed = double(now - startNs_) / 1e9;
    // The added 1 lets the first connection open at once. At 100 per second, 26 may have been
    // started after 0.25 s.
    const auto allowed = static_cast<std::size_t>(elapsed * connectRate_) + 1;
    while (opened_ < connections_.size() && opened_ < allowed) Open(opened_++, now);
}

void Engine::Open(std::size_t index, std::int64_t now) {
    Connection& c = connections_[index];
    c.connectStartNs = now;
    c.fd = Fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (c.fd.Get() < 0) return Fail(c, std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    // The port is chosen at connect, for the 4-tuple: each address then has all ports.
    setsockopt(c.fd.Get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // Each client gets its own source address, counted up from firstAddress in host byte order;
    // its channels share that address and differ by port.
    source.sin_addr.s_addr = htonl(config_.firstAddress + c.report.client);
    if (bind(c.fd.Get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
        return Fail(c, std::string("bind: ") + std::strerror(errno));
    }
    // Clients take the targets in turn, so the list must not be empty.
    const sockaddr_in& target = config_.targets[c.report.client % config_.targets.size()];
    // On a non-blocking socket EINPROGRESS is the normal answer; the outcome arrives later as an
    // epoll event and is handled in OnEvent.
    if (connect(c.fd.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
        errno != EINPROGRESS) {
        return Fail(c, std::string("connect: ") + std::strerror(errno));
    }
    c.state = State::kConnecting;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = index;
    epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, c.fd.Get(), &ev);
    c.events = ev.events;
}

void Engine::Connected(std::size_t index, std::int64_t now) {
    Connection& c = connections_[index];
    // Must come before the Write below, which sends nothing unless the connection is open.
    c.state = State::kOpen;
    c.report.opened = true;
    // Clamped to stay below UINT32_MAX, the value that stands for no time.
    c.report.openedAt = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(WallUs() - config_.originUs, 0, std::int64_t(UINT32_MAX - 1)));
    ++settled_;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    // The kernel picks the port during connect, so the full local address is known only now.
    getsockname(c.fd.Get(), reinterpret_cast<sockaddr*>(&local), &size);
    c.report.peer = Endpoint(local);
    c.out.append(Greeting(c.report.channel));
    c.out.push_back('\0');
    if (config_.maxRate) {
        WantEvents(c, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
    } else {
        WantEvents(c, EPOLLIN | EPOLLRDHUP);
        // Clients do not tick in step: each starts at a random point of its period.
        const std::int64_t period = Period(c.report.channel);
        timers_.push({now + std::int64_t(random_() % std::uint64_t(period)), index});
    }
    Write(c);
}

void Engine::Fail(Connection& c, const std::string& why) {
    // An open connection was already counted by Connected; counting it again would end the connect
    // phase too early.
    if (c.state == State::kConnecting || c.state == State::kWaiting) ++settled_;
    if (c.report.fault.empty()) c.report.fault = why;
    c.state = State::kDone;
    // Closing the socket also takes it out of the epoll set. Events already fetched for it are
    // dropped by the state check in OnEvent.
    c.fd.Reset();
    c.out.clear();
    c.outAt = 0;
}

void Engine::Produce(Connection& c, std::size_t messages) {
    const std::uint32_t at = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(WallUs() - config_.originUs, 0, std::int64_t(UINT32_MAX - 1)));
    // One stamp for the lot: at rate max, hundreds of messages at a time.
    c.report.sendAt.push_back({c.nextSeq, at});
    for (std::size_t i = 0; i < messages; ++i) {
        AppendMessage(c.out, c.report.channel, c.nextSeq++, config_.startSeconds);
    }
}

// Sends until the buffer is empty or the socket is full. Counting terminators tells how many
// messages left completely: after 4 of them, the greeting and 3 messages are out, and a half-sent
// fifth piece is not counted.
void Engine::Write(Connection& c) {
    while (c.state == State::kOpen && c.outAt < c.out.size()) {
        const ssize_t n =
            send(c.fd.Get(), c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
        if (n > 0) {
            c.nulsWritten += static_cast<std::uint64_t>(
                std::count(c.out.data() + c.outAt, c.out.data() + c.outAt + n, '\0'));
            c.outAt += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket is full; OnEvent calls Write again once there is room, and sending
            // resumes at outAt.
            WantEvents(c, c.events | EPOLLOUT);
            return;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            c.report.sent = c.nulsWritten > 0 ? c.nulsWritten - 1 : 0;
            return Fail(c, std::string("send: ") + std::strerror(errno));
        }
    }
    c.report.sent = c.nulsWritten > 0 ? c.nulsWritten - 1 : 0;
    if (c.state != State::kOpen) return;
    c.out.clear();
    c.outAt = 0;
    // At maximum rate EPOLLOUT stays on, since it is what makes OnEvent produce more. Otherwise it
    // must go, or an idle writable socket would wake the loop without pause.
    if (!config_.maxRate || stopping_) WantEvents(c, EPOLLIN | EPOLLRDHUP);
}

void Engine::OnEvent(std::size_t index, std::uint32_t events) {
    Connection& c = connections_[index];
    if (c.state == State::kConnecting) {
        int error = 0;
        socklen_t size = sizeof error;
        // SO_ERROR holds the result of the connect; a writable socket alone does not tell success
        // from failure.
        getsockopt(c.fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) return Fail(c, std::string("connect: ") + std::strerror(error));
        if (events & (EPOLLOUT | EPOLLIN)) Connected(index, NowNs());
        return;
    }
    if (c.state != State::kOpen) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        char sink[4096];
        // Incoming bytes are thrown away, but they must be read: left in the socket, they would
        // raise EPOLLIN again and again, and the server's close would go unnoticed.
        const ssize_t n = recv(c.fd.Get(), sink, sizeof sink, 0);
        if (n == 0) return Fail(c, "closed by the server");
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return Fail(c, std::string("recv: ") + std::strerror(errno));
        }
    }
    if (events & EPOLLOUT) {
        // Refills when under 4096 bytes are unsent, with a batch of 16384 / 24 = 682 messages.
        if (config_.maxRate && !stopping_ && c.out.size() - c.outAt < kMaxRateChunk / 4) {
            // Messages of 15 to 32 bytes: about a chunk's worth.
            Produce(c, kMaxRateChunk / 24);
        }
        Write(c);
    }
}

void Engine::FireTimers(std::int64_t now) {
    while (!timers_.empty() && timers_.top().due <= now) {
        Timer timer = timers_.top();
        timers_.pop();
        Connection& c = connections_[timer.index];
        // The timer was already popped, so a closed connection's timer ends here.
        if (c.state != State::kOpen) continue;
        // With a full buffer the tick passes without a message and no sequence number is used up,
        // so it does not look like a loss.
        if (c.out.size() - c.outAt < kPendingCap) {
            Produce(c, c.report.channel == 2 ? 2 : 1);
            Write(c);
        }
        const std::int64_t period = Period(c.report.channel);
        // Counting from the due time, not from now, keeps small delays from adding up. With a 200
        // ms period, a tick due at 1000 but handled at 1500 moves to 1200, which is more than a
        // period behind, so it becomes 1500: one more fires at once, then the next is due at 1700.
        timer.due += period;
        if (timer.due < now - period) timer.due = now;  // far behind: no burst to catch up
        timers_.push(timer);
    }
}

bool Engine::Flushed() const {
    return std::all_of(connections_.begin(), connections_.end(), [](const Connection& c) {
        // Connections that are not open count as flushed, so a failed one cannot hold up the end.
        return c.state != State::kOpen || c.outAt >= c.out.size();
    });
}

bool Engine::Acked() const {
    return std::all_of(connections_.begin(), connections_.end(), [](const Connection& c) {
        // SIOCOUTQ gives the bytes the peer's TCP has not acknowledged; zero does not mean that
        // the server program has read them.
        int unacked = 0;
        return c.state != State::kOpen ||
               (ioctl(c.fd.Get(), SIOCOUTQ, &unacked) == 0 && unacked == 0);
    });
}

void Engine::Run() {
    epoll_ = Fd(epoll_create1(EPOLL_CLOEXEC));
    startNs_ = NowNs();
    std::vector<epoll_event> events(1024);
    std::int64_t stopNs = 0;
    std::int64_t lastTimeoutScan = 0;
    bool flushed = false;
    for (;;) {
        const std::int64_t now = NowNs();
        if (!stopping_ && stop_.load()) {
            stopping_ = true;
            stopNs = now;
            for (Connection& c : connections_) {
                if (c.state == State::kOpen) {
                    // From here on nothing new is produced, so EPOLLOUT is kept only where bytes
                    // are still waiting.
                    WantEvents(c, EPOLLIN | EPOLLRDHUP |
                                      (c.outAt < c.out.size() ? std::uint32_t(EPOLLOUT) : 0u));
                }
                // Not yet started: never will be.
                if (c.state == State::kWaiting) Fail(c, "not opened before the end");
            }
        }
        if (!stopping_) OpenDue(now);
        // The scan walks through all connections, so it runs at most about every 100 ms.
        if (settled_ < opened_ && now - lastTimeoutScan > 100 * kMs) {
            lastTimeoutScan = now;
            for (Connection& c : connections_) {
                if (c.state == State::kConnecting &&
                    now - c.connectStartNs > std::int64_t(config_.connectTimeoutMs) * kMs) {
                    Fail(c, "connect: no answer in time");
                }
            }
        }
        // Failed connections count as settled too, so a refused one does not hold back the notice.
        // An engine without clients is through at once.
        if (settled_ == connections_.size()) connectPhaseOver_.store(true);
        if (stopping_) {
            // Once set, flushed stays set, and the loop goes on to wait for the acknowledgements.
            // Both limits count from the stop.
            if (!flushed) flushed = Flushed() || now - stopNs > kFlushLimitNs;
            if (flushed && (Acked() || now - stopNs > kFlushLimitNs + kAckLimitNs)) break;
        } else if (!config_.maxRate) {
            FireTimers(now);
        }
        int timeoutMs = 20;
        if (!stopping_ && !timers_.empty()) {
            // Rounded up to whole milliseconds, so 1.2 ms waits 2 and the loop does not spin just
            // before a timer is due. The cap of 20 ms bounds how long the stop flag can go unseen.
            timeoutMs = static_cast<int>(
                std::clamp<std::int64_t>((timers_.top().due - NowNs() + kMs - 1) / kMs, 0, 20));
        }
        // Connections still to be started need a short wait, or they would open in bursts.
        if (!stopping_ && opened_ < connections_.size()) timeoutMs = std::min(timeoutMs, 1);
        const int n = epoll_wait(epoll_.Get(), events.data(), int(events.size()), timeoutMs);
        for (int i = 0; i < n; ++i) OnEvent(std::size_t(events[i].data.u64), events[i].events);
    }
    for (Connection& c : connections_) {
        if (c.state == State::kOpen && c.outAt < c.out.size()) {
            c.report.fault = "unsent bytes at the end";
        }
    }
}

// Lowest byte first, whatever the machine's byte order: 258 in 4 bytes is 02 01 00 00.
void Put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char((value >> (8 * i)) & 0xff));
}

void PutText(std::string& out, const std::string& text) {
    Put(out, text.size(), 4);
    out += text;
}

// Reads back what Put and PutText wrote, checking the length before each step. It refers to the
// caller's string, which must outlive it.
class Reader {
  public:
    explicit Reader(const std::string& bytes) : bytes_(bytes) {}
    bool Get(std::uint64_t& value, int bytes) {
        if (at_ + std::size_t(bytes) > bytes_.size()) return false;
        value = 0;
        for (int i = 0; i < bytes; ++i) {
            value |= std::uint64_t(static_cast<unsigned char>(bytes_[at_++])) << (8 * i);
        }
        return true;
    }
    bool GetText(std::string& text) {
        std::uint64_t size = 0;
        if (!Get(size, 4) || at_ + size > bytes_.size()) return false;
        text.assign(bytes_, at_, size);
        at_ += size;
        return true;
    }
    bool AtEnd() const { return at_ == bytes_.size(); }

  private:
    const std::string& bytes_;
    std::size_t at_ = 0;
};

// A write to a pipe or socket may take only part of the bytes, so this goes on from where the last
// one ended.
bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

}  // namespace

// The order and widths of the fields must stay the same as in DecodeReports, as the bytes carry no
// field names.
std::string EncodeReports(const std::vector<ConnectionReport>& reports) {
    std::string out;
    Put(out, reports.size(), 4);
    for (const ConnectionReport& r : reports) {
        Put(out, r.client, 4);
        Put(out, r.channel, 1);
        Put(out, r.opened ? 1 : 0, 1);
        Put(out, r.sent, 8);
        Put(out, r.openedAt, 4);
        PutText(out, r.peer);
        PutText(out, r.fault);
        Put(out, r.sendAt.size(), 4);
        for (const SendStamp& stamp : r.sendAt) {
            Put(out, stamp.seq, 8);
            Put(out, stamp.at, 4);
        }
    }
    return out;
}

// Appends to out, so after a false return it may already hold the reports decoded before the
// fault. Bytes left over at the end also give false.
bool DecodeReports(const std::string& bytes, std::vector<ConnectionReport>& out) {
    Reader in(bytes);
    std::uint64_t count = 0;
    if (!in.Get(count, 4)) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        ConnectionReport r;
        std::uint64_t client = 0, channel = 0, opened = 0, openedAt = 0, times = 0;
        if (!in.Get(client, 4) || !in.Get(channel, 1) || !in.Get(opened, 1) || !in.Get(r.sent, 8) ||
            !in.Get(openedAt, 4) || !in.GetText(r.peer) || !in.GetText(r.fault) ||
            !in.Get(times, 4)) {
            return false;
        }
        r.client = std::uint32_t(client);
        r.channel = std::uint8_t(channel);
        r.opened = opened != 0;
        r.openedAt = std::uint32_t(openedAt);
        r.sendAt.resize(times);
        for (SendStamp& stamp : r.sendAt) {
            std::uint64_t at = 0;
            if (!in.Get(stamp.seq, 8) || !in.Get(at, 4)) return false;
            stamp.at = std::uint32_t(at);
        }
        out.push_back(std::move(r));
    }
    return in.AtEnd();
}

// Writes "C" to reportFd when the connect phase is over, stops on a byte or the end of controlFd,
// then writes the reports and closes reportFd. Returns 0 if the reports were written in full, else
// 1.
int RunGenerator(const GeneratorConfig& config, int controlFd, int reportFd) {
    std::atomic<bool> stop{false};
    const int threads = std::max(1, config.threads);
    std::vector<std::vector<std::uint32_t>> shares(static_cast<std::size_t>(threads));
    for (std::uint32_t client = config.clientBegin; client < config.clientEnd; ++client) {
        // Dealt by remainder: with 3 threads, clients 0 and 3 go to the first.
        shares[client % shares.size()].push_back(client);
    }
    // Held by pointer because an Engine contains an atomic and cannot be moved.
    std::vector<std::unique_ptr<Engine>> engines;
    for (auto& share : shares) {
        // Each engine gets an equal part of the rate: 1000 per second over 4 threads is 250 each.
        engines.push_back(
            std::make_unique<Engine>(config, std::move(share), config.connectRate / threads, stop));
    }
    std::vector<std::thread> running;
    for (auto& engine : engines) running.emplace_back([&engine] { engine->Run(); });

    bool toldConnected = false;
    for (;;) {
        if (!toldConnected && std::all_of(engines.begin(), engines.end(),
                                          [](const auto& e) { return e->ConnectPhaseOver(); })) {
            toldConnected = WriteAll(reportFd, "C");
        }
        pollfd p{controlFd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) break;  // a byte, or the end: stop either way
    }
    stop.store(true);
    for (std::thread& t : running) t.join();
    // After an early stop the "C" is still owed, so that it comes before the reports in either
    // case.
    if (!toldConnected) WriteAll(reportFd, "C");

    std::vector<ConnectionReport> reports;
    // The reports may be moved out without a lock because the threads have been joined.
    for (auto& engine : engines) {
        for (Connection& c : engine->Connections()) reports.push_back(std::move(c.report));
    }
    const bool written = WriteAll(reportFd, EncodeReports(reports));
    close(reportFd);
    // The connections stay open until the coordinator says the server is done.
    char byte;
    // Further bytes are ignored; the end of controlFd, or a read error other than EINTR, ends the
    // wait. The engines live until the return, and their sockets with them.
    for (;;) {
        const ssize_t n = read(controlFd, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    return written ? 0 : 1;
}

}  // namespace quorvel::load
