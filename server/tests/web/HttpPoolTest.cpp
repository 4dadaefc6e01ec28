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
    Metrics metrics;
    HttpPool pool(4, 1, metrics);
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int refused = 0;
    bool release = false;
    const auto job = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (HttpPool::Refusing()) {
            ++refused;
            return;
        }
        ++running;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    // At once, before the workers have woken: four for them and one for the queue.
    for (int i = 0; i < 5; ++i) pool.enqueue(job);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == 4; }));
        EXPECT_EQ(refused, 0);
    }
    pool.enqueue(job);  // every worker busy, the queue full
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(refused, 1);
        release = true;
    }
    changed.notify_all();
    pool.shutdown();
    EXPECT_EQ(running, 5);
}

}  // namespace
}  // namespace quorvel::server::web
