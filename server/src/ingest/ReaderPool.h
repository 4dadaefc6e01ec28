// Reader processes: each has a descriptor table and an event loop of its own and serves its share
// of the connections on a listening socket they all inherit; the main process stores what every
// reader forwards, behind one bounded writer, and answers each batch once it is committed.
#pragma once

#include <sys/types.h>

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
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
    // this process has started any thread. Returns in the main process only.
    ReaderPool(const std::vector<int>& listenFds, const ServerConfig& config,
               const std::string& describe);
    ~ReaderPool();
    ReaderPool(const ReaderPool&) = delete;
    ReaderPool& operator=(const ReaderPool&) = delete;

    std::vector<pid_t> Pids() const;

    // Stores what the readers send, in store through a WriteQueue with options, live lines on
    // standard output unless quiet, until every reader has ended. SIGINT and SIGTERM stop
    // every reader; so do a reader that ends before the stop and a database given up.
    PoolOutcome Run(MessageStore& store, WriteQueueOptions options, bool quiet,
                    const DeviceNames& names);

  private:
    struct Reader {
        int index = 0;  // 1..readers, as its log lines name it
        pid_t pid = -1;
        int fd = -1;           // the main process's end of its socket
        std::string received;  // bytes of a batch not yet whole
        bool open = true;      // not yet ended
    };

    void StopReaders();
    // Reads what reader sent; ends it at the end of its socket.
    void Receive(Reader& reader, WriteQueue& writes);
    void Ended(Reader& reader);
    // The batches whole in reader.received go to writes; false for bytes that are no batch.
    bool TakeBatches(Reader& reader, WriteQueue& writes);
    // On the writer thread: the answer to the oldest batch not yet answered.
    void Answer(bool stored);

    std::vector<Reader> readers_;
    int wakeFd_ = -1;               // an eventfd: the database was given up
    WriteQueue* writes_ = nullptr;  // during Run
    bool stopping_ = false;
    bool failed_ = false;
    std::mutex answerMutex_;
    std::deque<int> unanswered_;  // the reader's fd of each batch pushed, oldest first
    std::vector<std::vector<MessageRow>> stored_;  // committed rows, to be freed by Run's thread
};

}  // namespace quorvel::server
