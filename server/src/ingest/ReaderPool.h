// Reader processes: each has a descriptor table and an event loop of its own and serves its share
// of the connections on a listening socket they all inherit; the main process stores what every
// reader forwards, behind one bounded writer, and answers each batch once it is committed.
#pragma once

#include <sys/types.h>

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/DeviceNames.h"
#include "ingest/Server.h"
#include "output/LiveOutput.h"
#include "store/WriteQueue.h"

namespace quorvel::server {

// count listening sockets on endpoint (port 0: a free one), one port shared by SO_REUSEPORT, so
// that the kernel deals the connections out among them; bound names the address taken. Throws
// std::runtime_error "cannot listen on ...".
std::vector<int> ListenOn(const asio::ip::tcp::endpoint& endpoint, std::size_t count,
                          asio::ip::tcp::endpoint* bound);

// The outcome of a run with readers: the writer's, and whether a reader failed.
struct PoolOutcome {
    WriteOutcome writes;
    bool readerFailed = false;
};

class ReaderPool {
  public:
    // Forks one reader process per listening socket, each a Server with config on its socket
    // (closed here once the reader has it) whose store forwards to this process. Call it before
    // this process has started any thread. Returns in the main process only. With events,
    // each reader tells this process of every connection that greets and ends (for Run's
    // observer); closeInReaders are descriptors of this process that the readers close.
    ReaderPool(const std::vector<int>& listenFds, const ServerConfig& config,
               const std::string& describe, bool events = false,
               const std::vector<int>& closeInReaders = {});
    ~ReaderPool();
    ReaderPool(const ReaderPool&) = delete;
    ReaderPool& operator=(const ReaderPool&) = delete;

    std::vector<pid_t> Pids() const;

    // Stores what the readers send, in store through a WriteQueue with options, live lines on
    // standard output unless quiet, until every reader has ended. SIGINT and SIGTERM stop
    // every reader; so do a reader that ends before the stop and a database given up.
    // observer (if any) hears of the readers' connections on this thread and of each
    // committed batch on the writer's; metrics (if any) count the stored rows, the batches and
    // the connections that greeted.
    PoolOutcome Run(MessageStore& store, WriteQueueOptions options, bool quiet,
                    const DeviceNames& names, ServerObserver* observer = nullptr,
                    Metrics* metrics = nullptr);

  private:
    struct Reader {
        int index = 0;  // 1..readers, as its log lines name it
        pid_t pid = -1;
        int fd = -1;                // the main process's end of its socket
        std::string received;       // bytes of a batch not yet whole
        bool open = true;           // not yet ended
        Metrics* shared = nullptr;  // its counters, in memory shared with it
        // With events: its connections that greeted, by peer, closed for it should it die.
        std::map<std::string, MessageRow> greeted;
    };

    // Forks reader index on listenFd (closed here once the reader has it).
    void Spawn(int index, int listenFd);
    // A reader that died before the stop gets a new process on a new socket of the port.
    void Replace(int index);
    void StopReaders();
    // Reads what reader sent; ends it at the end of its socket.
    void Receive(Reader& reader, WriteQueue& writes);
    void Ended(Reader& reader);
    // The batches whole in reader.received go to writes; false for bytes that are no batch.
    bool TakeBatches(Reader& reader, WriteQueue& writes);
    // On the writer thread: the answer to the oldest batch not yet answered.
    void Answer(bool stored);
    // A connection event of a reader; false for bytes that are no event.
    bool TakeEvent(Reader& reader, std::string_view bytes);
    // A connection of a reader ended: the metrics and the observer are told.
    void Closed(bool greeted, const std::string& peer, const std::string& device,
                std::optional<int> channel);
    // Every connection a reader held that greeted is ended (the reader is gone).
    void CloseGreeted(Reader& reader);

    ServerConfig config_;  // what each reader gets, its socket aside
    std::string describe_;
    pid_t parent_ = -1;
    bool events_ = false;
    std::vector<int> closeInReaders_;
    int signals_ = -1;
    std::vector<int> laterListening_;  // during the start: the sockets of the readers to come
    std::vector<int> replace_;         // readers that died, to start again after this round of poll
    std::deque<std::chrono::steady_clock::time_point> deaths_;  // within the last minute
    std::vector<Reader> readers_;
    int wakeFd_ = -1;               // an eventfd: the database was given up
    WriteQueue* writes_ = nullptr;  // during Run
    ServerObserver* observer_ = nullptr;
    Metrics* metrics_ = nullptr;
    bool stopping_ = false;
    bool failed_ = false;
    std::mutex answerMutex_;
    // The reader's fd and the rows of each batch pushed, oldest first.
    std::deque<std::pair<int, std::size_t>> unanswered_;
};

}  // namespace quorvel::server
