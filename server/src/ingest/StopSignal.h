// SIGINT and SIGTERM, taken by a thread of their own: the stop is logged and
// flagged the moment the signal comes, however long the event loop's queue is.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <functional>
#include <thread>

namespace quorvel::server {

// The signals that stop the server: SIGINT and SIGTERM.
sigset_t StopSignals();

class StopSignal {
  public:
    // Blocks both signals in the calling thread and in the threads it starts from now
    // on; onStop then runs on the event loop. announce: log the signal ("got SIGTERM, ...").
    StopSignal(asio::io_context& io, std::function<void()> onStop, bool announce = true);
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // True from the moment a signal came, before onStop has run.
    bool Requested() const { return requested_.load(std::memory_order_relaxed); }

  private:
    void Run();

    asio::io_context& io_;
    std::function<void()> onStop_;
    bool announce_;
    std::atomic<bool> requested_{false};
    std::atomic<bool> quitting_{false};
    std::thread waiter_;
};

}  // namespace quorvel::server
