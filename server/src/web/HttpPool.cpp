#include "web/HttpPool.h"

namespace quorvel::server::web {

namespace {

thread_local bool tRefusing = false;

}  // namespace

HttpPool::HttpPool(std::size_t workers, std::size_t queued, Metrics& metrics)
    : maxQueued_(queued), metrics_(metrics) {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

HttpPool::~HttpPool() { shutdown(); }

bool HttpPool::Refusing() { return tRefusing; }

void HttpPool::enqueue(std::function<void()> fn) {
    metrics_.httpConnections.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Jobs that idle workers are about to take do not count against the queue: in a burst
        // they may not have woken yet.
        const std::size_t idle = threads_.size() - busy_;
        if (!shutdown_ && jobs_.size() < maxQueued_ + idle) {
            jobs_.push_back(std::move(fn));
            ready_.notify_one();
            return;
        }
    }
    // Every worker is busy and the queue is full: this thread (the one that accepts)
    // reads the request and answers 503 with Connection: close.
    metrics_.httpRefused.fetch_add(1, std::memory_order_relaxed);
    tRefusing = true;
    fn();
    tRefusing = false;
    metrics_.httpConnections.fetch_sub(1, std::memory_order_relaxed);
}

void HttpPool::Work() {
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            fn = std::move(jobs_.front());
            jobs_.pop_front();
            ++busy_;
        }
        fn();
        metrics_.httpConnections.fetch_sub(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(mutex_);
        --busy_;
    }
}

void HttpPool::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shutdown_ && threads_.empty()) return;
        shutdown_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

}  // namespace quorvel::server::web
