// The web view's worker threads: a fixed number, with a bounded queue of connections
// waiting for one. A connection that finds both full is answered at once with 503.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "output/Metrics.h"

namespace quorvel::server::web {

class HttpPool final : public httplib::TaskQueue {
  public:
    HttpPool(std::size_t workers, std::size_t queued, Metrics& metrics);
    ~HttpPool() override;

    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

    // True on the thread that answers a connection refused for lack of workers.
    static bool Refusing();

  private:
    void Work();

    const std::size_t maxQueued_;
    Metrics& metrics_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::size_t busy_ = 0;  // workers running a job
    bool shutdown_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace quorvel::server::web
