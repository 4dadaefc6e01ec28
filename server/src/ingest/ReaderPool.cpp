#include "ingest/ReaderPool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/Log.h"
#include "ingest/ForwardingStore.h"
#include "ingest/RowCodec.h"
#include "ingest/StopSignal.h"
#include "output/LiveLine.h"

namespace quorvel::server {

namespace {

// A batch is at most a few thousand rows of at most a few hundred bytes: far more is no batch.
constexpr std::uint32_t kLargestBatchBytes = 256u << 20;
// Batches waiting to be sent, or to be stored, are merged up to this many rows.
constexpr std::size_t kMergeRows = 20000;
// So many deaths of readers within the window stop the server; fewer are replaced.
constexpr std::size_t kDeathsToStop = 5;
constexpr std::chrono::seconds kDeathsWindow{60};
// After the stop, a reader that has not ended in this time is ended.
constexpr std::chrono::seconds kReaderStopLimit{60};

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string StatusText(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        return "was killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    }
    return "ended (wait status " + std::to_string(status) + ")";
}

std::string Named(int index, pid_t pid) {
    return "reader " + std::to_string(index) + " (pid " + std::to_string(pid) + ")";
}

// The reader process: a Server on the shared listening socket whose store is the main process.
[[noreturn]] void RunReader(int index, int fd, ServerConfig config, const std::string& describe,
                            pid_t parent, bool events) {
    SetLogName("quorvel-server reader " + std::to_string(index));
    // Should the main process die, the reader stops as on SIGTERM (and spills what it holds).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) kill(getpid(), SIGTERM);
    config.quiet = true;          // the main process prints the live lines of what it stored
    config.observer = nullptr;    // its metrics are the memory shared with the main process
    config.announceStop = false;  // the main process logs the signal
    // Only if the main process is gone does a reader spill, each to files of its own.
    config.writes.spillPrefix += ".reader-" + std::to_string(index);
    config.writes.spillReserveBytes = 0;
    config.writes.keep.reset();  // the main process deletes old rows
    // Batches that wait while the main process stores go together, one answer for them all.
    config.writes.mergeRows = kMergeRows;
    int status = 1;
    try {
        asio::io_context io;
        Server server(io, config);
        ForwardingStore store(fd, describe);
        // Before the first connection: the server reads its observer from then on.
        if (events) server.SetObserver(&store);
        server.Start(store);
        io.run();
        const WriteOutcome& outcome = server.Outcome();
        if (outcome.spilled > 0) {
            LogLine(std::to_string(outcome.spilled) + " messages not stored were written to " +
                    outcome.spillPath);
        }
        if (outcome.lost > 0) {
            LogLine(std::to_string(outcome.lost) +
                    " messages lost: not stored and not in a spill file: " + outcome.spillError);
        }
        status = server.Failed() || !outcome.failure.empty() || outcome.lost > 0 ? 1 : 0;
    } catch (const std::exception& e) {
        LogLine(std::string("error: ") + e.what());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

}  // namespace

std::vector<int> ListenOn(const asio::ip::tcp::endpoint& endpoint, std::size_t count,
                          asio::ip::tcp::endpoint* bound) {
    std::vector<int> fds;
    const auto fail = [&](int error) {
        for (const int fd : fds) ::close(fd);
        throw std::runtime_error("cannot listen on " + EndpointText(endpoint) + ": " +
                                 std::strerror(error));
    };
    asio::ip::tcp::endpoint at = endpoint;
    for (std::size_t i = 0; i < count; ++i) {
        const int fd =
            ::socket(at.address().is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) fail(errno);
        fds.push_back(fd);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The kernel deals the connections out among the sockets of one port.
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) fail(errno);
        if (at.address().is_v6()) {
            // "[::]:PORT" then serves IPv4 peers too, as mapped addresses.
            const int off = 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) fail(errno);
        if (::listen(fd, SOMAXCONN) != 0) fail(errno);
        if (i == 0) {
            // Port 0 took a free port: the others take the same one.
            socklen_t size = static_cast<socklen_t>(bound->capacity());
            if (getsockname(fd, bound->data(), &size) != 0) fail(errno);
            bound->resize(size);
            at = *bound;
        }
    }
    return fds;
}

ReaderPool::ReaderPool(const std::vector<int>& listenFds, const ServerConfig& config,
                       const std::string& describe, bool events,
                       const std::vector<int>& closeInReaders)
    : config_(config),
      describe_(describe),
      parent_(getpid()),
      events_(events),
      closeInReaders_(closeInReaders) {
    const std::size_t readers = listenFds.size();
    // Taken by the main process's signalfd; the readers' own waiters take them in the readers.
    const sigset_t stop = StopSignals();
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    try {
        for (std::size_t k = 1; k <= readers; ++k) {
            // Only the readers accept: each socket goes with its reader; the later ones are
            // closed in each child.
            std::vector<int> later(listenFds.begin() + static_cast<long>(k), listenFds.end());
            std::swap(later, laterListening_);
            Spawn(static_cast<int>(k), listenFds[k - 1]);
            std::swap(later, laterListening_);
        }
        laterListening_.clear();
    } catch (...) {
        for (Reader& reader : readers_) {
            kill(reader.pid, SIGKILL);
            waitpid(reader.pid, nullptr, 0);
            ::close(reader.fd);
        }
        for (std::size_t k = readers_.size(); k < listenFds.size(); ++k) ::close(listenFds[k]);
        throw;
    }
}

void ReaderPool::Spawn(int index, int listenFd) {
    // Its counters (the connections it holds among them) outlive it, for the log of its death.
    void* memory =
        mmap(nullptr, sizeof(Metrics), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        ::close(listenFd);
        throw std::runtime_error(Errno("cannot map memory for a reader"));
    }
    Metrics* shared = new (memory) Metrics();
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        ::close(listenFd);
        munmap(memory, sizeof(Metrics));
        throw std::runtime_error(Errno("cannot make a socket for a reader"));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        const std::string why = Errno("cannot start a reader process");
        ::close(ends[0]);
        ::close(ends[1]);
        ::close(listenFd);
        munmap(memory, sizeof(Metrics));
        throw std::runtime_error(why);
    }
    if (pid == 0) {
        ::close(ends[0]);
        for (const Reader& earlier : readers_) ::close(earlier.fd);
        for (const int fd : laterListening_) ::close(fd);
        for (const int fd : closeInReaders_) ::close(fd);
        if (signals_ >= 0) ::close(signals_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
        ServerConfig own = config_;
        own.listenFd = listenFd;
        own.metrics = shared;
        RunReader(index, ends[1], std::move(own), describe_, parent_, events_);
    }
    ::close(ends[1]);
    ::close(listenFd);
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    Reader reader;
    reader.index = index;
    reader.pid = pid;
    reader.fd = ends[0];
    reader.shared = shared;
    readers_.push_back(std::move(reader));
}

void ReaderPool::Replace(int index) {
    asio::ip::tcp::endpoint bound;
    std::vector<int> fds;
    try {
        fds = ListenOn(config_.listen, 1, &bound);
        Spawn(index, fds[0]);
    } catch (const std::exception& e) {
        failed_ = true;
        LogLine("cannot start reader " + std::to_string(index) + " again: " + e.what() +
                "; stopping the server");
        StopReaders();
        return;
    }
    LogLine("reader " + std::to_string(index) + " started again (pid " +
            std::to_string(readers_.back().pid) + ") on a new socket of " +
            EndpointText(config_.listen));
}

ReaderPool::~ReaderPool() {
    for (Reader& reader : readers_) {
        if (reader.open) {
            kill(reader.pid, SIGKILL);
            waitpid(reader.pid, nullptr, 0);
        }
        ::close(reader.fd);
        if (reader.shared) munmap(reader.shared, sizeof(Metrics));
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::vector<pid_t> ReaderPool::Pids() const {
    std::vector<pid_t> pids;
    for (const Reader& reader : readers_) pids.push_back(reader.pid);
    return pids;
}

PoolOutcome ReaderPool::Run(MessageStore& store, WriteQueueOptions options, bool quiet,
                            const DeviceNames& names, ServerObserver* observer, Metrics* metrics) {
    observer_ = observer;
    metrics_ = metrics;
    const sigset_t stop = StopSignals();
    const int signals = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) throw std::runtime_error(Errno("cannot take signals"));
    signals_ = signals;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        ::close(signals);
        throw std::runtime_error(Errno("cannot make an eventfd"));
    }
    std::unique_ptr<LiveOutput> live;
    if (!quiet) live = std::make_unique<LiveOutput>(STDOUT_FILENO);
    WriteQueue::Events events;
    if (live || metrics_ || observer_) {
        events.committedViews = [this, &live, &names](const std::vector<RowView>& views) {
            if (live) {
                for (const RowView& view : views) live->Line(LiveLine(ToRow(view), names));
            }
            // The counters and the observers read the views: no row is copied for them.
            if (metrics_) {
                for (const RowView& view : views) metrics_->CountStored(view);
            }
            if (observer_) observer_->OnStored(views);
        };
    }
    events.done = [this](bool stored) { Answer(stored); };
    events.gaveUp = [this](const std::string&) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    };
    PoolOutcome outcome;
    // The readers' batches waiting behind the one being stored go in one transaction.
    options.mergeRows = kMergeRows;
    if (metrics_ && !options.onBatch) {
        options.onBatch = [this](std::size_t rows, std::chrono::microseconds took) {
            metrics_->ObserveBatch(rows, took);
        };
    }
    {
        WriteQueue writes(store, std::move(options), std::move(events));
        writes_ = &writes;
        auto stopBy = std::chrono::steady_clock::time_point::max();
        std::vector<pollfd> fds;
        std::vector<Reader*> polled;
        for (;;) {
            fds.assign({pollfd{signals, POLLIN, 0}, pollfd{wakeFd_, POLLIN, 0}});
            polled.clear();
            for (Reader& reader : readers_) {
                if (!reader.open) continue;
                fds.push_back(pollfd{reader.fd, POLLIN, 0});
                polled.push_back(&reader);
            }
            if (polled.empty()) break;
            const int ready = ::poll(fds.data(), fds.size(), stopping_ ? 200 : -1);
            if (ready < 0 && errno != EINTR) throw std::runtime_error(Errno("poll failed"));
            if (stopping_ && stopBy == std::chrono::steady_clock::time_point::max()) {
                stopBy = std::chrono::steady_clock::now() + kReaderStopLimit;
            }
            if (std::chrono::steady_clock::now() > stopBy) {
                for (Reader* reader : polled) {
                    LogLine(Named(reader->index, reader->pid) + " has not ended " +
                            std::to_string(kReaderStopLimit.count()) +
                            " s after the stop; ending it");
                    kill(reader->pid, SIGKILL);
                }
                stopBy = std::chrono::steady_clock::now() + kReaderStopLimit;
            }
            if (ready <= 0) continue;
            if (fds[0].revents & POLLIN) {
                signalfd_siginfo info{};
                while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                    if (!stopping_) {
                        LogLine(std::string("got ") +
                                (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM") + ", stopping");
                    }
                    StopReaders();
                }
            }
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
                StopReaders();
            }
            for (std::size_t i = 0; i < polled.size(); ++i) {
                if (fds[i + 2].revents != 0) Receive(*polled[i], writes);
            }
            // After the round: a new reader is appended to readers_, which polled points into.
            std::vector<int> replace;
            replace.swap(replace_);
            for (const int index : replace) {
                if (!stopping_) Replace(index);
            }
        }
        outcome.writes = writes.Close();
        writes_ = nullptr;
    }
    ::close(signals);
    signals_ = -1;
    outcome.readerFailed = failed_;
    return outcome;
}

void ReaderPool::StopReaders() {
    if (stopping_) return;
    stopping_ = true;
    // A batch failing now gets one more try, as at the stop of a single process.
    if (writes_) writes_->Hurry();
    for (const Reader& reader : readers_) {
        if (reader.open) kill(reader.pid, SIGTERM);
    }
}

void ReaderPool::Receive(Reader& reader, WriteQueue& writes) {
    // Straight into the buffer's end: a batch of many rows comes in several reads.
    constexpr std::size_t kChunk = 256 * 1024;
    const std::size_t had = reader.received.size();
    reader.received.resize(had + kChunk);
    const ssize_t n = ::recv(reader.fd, reader.received.data() + had, kChunk, 0);
    reader.received.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        Ended(reader);
        return;
    }
    if (!TakeBatches(reader, writes)) {
        kill(reader.pid, SIGKILL);
        Ended(reader);
    }
}

bool ReaderPool::TakeBatches(Reader& reader, WriteQueue& writes) {
    std::size_t at = 0;
    bool fine = true;
    while (reader.received.size() - at >= sizeof(std::uint32_t)) {
        std::uint32_t length = 0;
        std::memcpy(&length, reader.received.data() + at, sizeof length);
        if ((length & kEventFrame) != 0) {
            const std::uint32_t size = length & ~kEventFrame;
            if (size > kLargestBatchBytes) {
                LogLine(Named(reader.index, reader.pid) + " sent an event of " +
                        std::to_string(size) + " bytes, more than an event can be");
                fine = false;
                break;
            }
            if (reader.received.size() - at - sizeof length < size) break;
            if (!TakeEvent(reader,
                           std::string_view(reader.received).substr(at + sizeof length, size))) {
                fine = false;
                break;
            }
            at += sizeof length + size;
            continue;
        }
        if (length > kLargestBatchBytes) {
            LogLine(Named(reader.index, reader.pid) + " sent a batch of " + std::to_string(length) +
                    " bytes, more than a batch can be");
            fine = false;
            break;
        }
        if (reader.received.size() - at - sizeof length < length) break;
        // The batch's bytes in a buffer of their own, which its rows view: one allocation per
        // batch, not several per row.
        const char* begin = reader.received.data() + at + sizeof length;
        std::vector<char> bytes(begin, begin + length);
        std::vector<RowView> rows;
        try {
            rows = DecodeRowViews(std::string_view(bytes.data(), bytes.size()));
        } catch (const std::exception& e) {
            LogLine(Named(reader.index, reader.pid) + " sent bytes that are no batch: " + e.what());
            fine = false;
            break;
        }
        at += sizeof length + length;
        if (rows.empty()) continue;
        {
            // Before the push: the answer may come at once.
            std::lock_guard<std::mutex> lock(answerMutex_);
            unanswered_.emplace_back(reader.fd, rows.size());
        }
        writes.PushViews(std::move(rows), std::move(bytes));
    }
    reader.received.erase(0, at);
    return fine;
}

bool ReaderPool::TakeEvent(Reader& reader, std::string_view bytes) {
    std::vector<MessageRow> rows;
    try {
        if (bytes.empty()) throw std::runtime_error("an empty event");
        rows = DecodeRows(bytes.substr(1));
        if (rows.size() != 1)
            throw std::runtime_error("an event of " + std::to_string(rows.size()) + " rows");
        if (bytes[0] != kEventOpened && bytes[0] != kEventClosed) {
            throw std::runtime_error("an event of unknown type");
        }
    } catch (const std::exception& e) {
        LogLine(Named(reader.index, reader.pid) + " sent bytes that are no event: " + e.what());
        return false;
    }
    const MessageRow& row = rows.front();
    if (bytes[0] == kEventOpened) {
        if (metrics_) {
            metrics_->connectionsOpen[Metrics::Slot(row.channel)].fetch_add(
                1, std::memory_order_relaxed);
        }
        if (observer_) observer_->OnOpened(row);
        reader.greeted[row.peer] = row;
    } else {
        Closed(reader.greeted.count(row.peer) != 0, row.peer, row.device, row.channel);
        reader.greeted.erase(row.peer);
    }
    return true;
}

void ReaderPool::Closed(bool greeted, const std::string& peer, const std::string& device,
                        std::optional<int> channel) {
    // Only connections that greeted were counted as open here.
    if (metrics_ && greeted && channel) {
        metrics_->connectionsOpen[Metrics::Slot(channel)].fetch_sub(1, std::memory_order_relaxed);
    }
    if (observer_) observer_->OnClosed(peer, device, channel);
}

void ReaderPool::CloseGreeted(Reader& reader) {
    for (const auto& [peer, greeting] : reader.greeted) {
        Closed(true, peer, greeting.device, greeting.channel);
    }
    reader.greeted.clear();
}

void ReaderPool::Ended(Reader& reader) {
    reader.open = false;
    int status = 0;
    while (waitpid(reader.pid, &status, 0) < 0 && errno == EINTR) {
    }
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!reader.received.empty()) {
        LogLine(Named(reader.index, reader.pid) + " ended inside a batch: " +
                std::to_string(reader.received.size()) + " bytes of it came and were not stored");
        reader.received.clear();
    }
    // Its connections ended with it, whatever said so before.
    CloseGreeted(reader);
    if (clean && stopping_) return;
    // What it held: its connections (reset with it, their clients start again) and the rows
    // it had forwarded without an answer yet, which are stored all the same.
    const std::int64_t connections = [&] {
        std::int64_t open = 0;
        for (const auto& gauge : reader.shared->connectionsOpen) open += gauge.load();
        return open;
    }();
    std::size_t unanswered = 0;
    {
        std::lock_guard<std::mutex> lock(answerMutex_);
        for (const auto& [fd, rows] : unanswered_) {
            if (fd == reader.fd) unanswered += rows;
        }
    }
    const std::string held = Named(reader.index, reader.pid) + " " + StatusText(status) +
                             (clean ? " before the stop" : "") + " while it held " +
                             std::to_string(connections) + " connections and had forwarded " +
                             std::to_string(unanswered) +
                             " messages not yet answered (they go into the database all the same; "
                             "what it had read and not forwarded, at most its last 100 ms, is "
                             "lost)";
    if (stopping_) {
        failed_ = true;
        LogLine(held);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    deaths_.push_back(now);
    while (now - deaths_.front() > kDeathsWindow) deaths_.pop_front();
    if (deaths_.size() >= kDeathsToStop) {
        failed_ = true;
        LogLine(held + "; " + std::to_string(deaths_.size()) +
                " readers died within a minute: stopping the server");
        StopReaders();
        return;
    }
    LogLine(held + "; starting it again");
    replace_.push_back(reader.index);
}

void ReaderPool::Answer(bool stored) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(answerMutex_);
        if (unanswered_.empty()) return;
        fd = unanswered_.front().first;
        unanswered_.pop_front();
    }
    // The reader waits for this byte before it sends its next batch: there is room for it.
    // A reader that is gone no more needs it. Its descriptor stays open until the run's end.
    const char answer = stored ? kBatchCommitted : kBatchSpilled;
    [[maybe_unused]] const ssize_t n = ::send(fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace quorvel::server
