// The web view's worker pool: a burst is taken by the idle workers and the queue, and only what
// finds every worker busy and the queue full is refused.
#include "web/HttpPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvel::server::web {
namespace {

TEST(HttpPoolTest, ABurstIsTakenByIdleWorkersAndOnlyWhatFindsThemAllBusyIsRefused) {
    struct Jobs {
        std::mutex mutex;
        std::condition_variable changed;
        int running = 0;
        int refused = 0;
        bool release = false;
    } jobs;  // outlives the pool's workers
    Metrics metrics;
    HttpPool pool(4, 1, metrics);
    struct Release {  // before the pool ends, whatever failed
        Jobs& jobs;
        ~Release() {
            {
                std::lock_guard<std::mutex> lock(jobs.mutex);
                jobs.release = true;
            }
            jobs.changed.notify_all();
        }
    } release{jobs};
    const auto job = [&jobs] {
        std::unique_lock<std::mutex> lock(jobs.mutex);
        if (HttpPool::Refusing()) {
            ++jobs.refused;
            return;
        }
        ++jobs.running;
        jobs.changed.notify_all();
        jobs.changed.wait(lock, [&] { return jobs.release; });
    };
    // At once, before the workers have woken: four for them and one for the queue.
    for (int i = 0; i < 5; ++i) pool.enqueue(job);
    {
        std::unique_lock<std::mutex> lock(jobs.mutex);
        EXPECT_TRUE(jobs.changed.wait_for(lock, std::chrono::seconds(10),
                                          [&] { return jobs.running == 4; }));
        EXPECT_EQ(jobs.refused, 0);
    }
    pool.enqueue(job);  // every worker busy, the queue full
    std::lock_guard<std::mutex> lock(jobs.mutex);
    EXPECT_EQ(jobs.refused, 1);
}

}  // namespace
}  // namespace quorvel::server::web
