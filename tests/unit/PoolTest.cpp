// The channel thread pool: threads, selectors, stacks, join order and failures.
#include <pthread.h>

#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Child.h"
#include "Net.h"
#include "Quorvel.h"
#include "ScriptedBoard.h"
#include "board/Board.h"

// A negative count must fail as an allocation, as the C library does, not
// abort inside a sanitizer's allocator.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using namespace testsupport;
using std::chrono::milliseconds;

// Holds each channel at the first board call of its loop, notes the stack it
// runs on, and ends that thread when the test releases its channel.
class GateBoard : public board::Board {
  public:
    GateBoard() : swap_(*this) {}

    int Setup() override { return 0; }
    void PinMode(int, int) override {}
    int DigitalRead(int) override { return Gate(0); }
    void Delay(unsigned int) override { Gate(1); }
    int SpiSetup(int, int) override { return Gate(2); }
    int SpiDataRW(int, std::uint8_t*, int length) override { return length; }

    void Release(int channel) {
        std::lock_guard<std::mutex> lock(mutex_);
        released_[channel] = true;
        changed_.notify_all();
    }

    // Waits until the channel has reached its gate; the stack size seen there.
    size_t WaitArrived(int channel) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10),
                          [&] { return stackSizes_.count(channel) != 0; });
        return stackSizes_.count(channel) != 0 ? stackSizes_[channel] : 0;
    }

    // Waits until the released channel's thread is about to end.
    bool WaitLeaving(int channel) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return leaving_.count(channel) != 0; });
    }

  private:
    int Gate(int channel) {
        std::unique_lock<std::mutex> lock(mutex_);
        stackSizes_[channel] = CurrentStackSize();
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_[channel]; });
        leaving_[channel] = true;
        changed_.notify_all();
        lock.unlock();
        // Ends the channel thread the way a returning loop would, for the pool.
        pthread_exit(nullptr);
    }

    static size_t CurrentStackSize() {
        pthread_attr_t attributes;
        size_t size = 0;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
        return size;
    }

    board::ScopedBoard swap_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, bool> released_;
    std::map<int, size_t> stackSizes_;
    std::map<int, bool> leaving_;
};

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORVEL_UNDER_TSAN 1
#endif
#endif

// Each channel thread runs on 40000 bytes of stack, except where the C library
// refuses a stack that small: glibc's smallest on arm64 is 131072 bytes, and a
// pool asking for 40000 there could not start a single thread.
constexpr size_t kChannelStack =
#if defined(__aarch64__)
    131072;
#else
    40000;
#endif

// ThreadSanitizer enlarges small thread stacks for its own use, so there the
// stack seen in the thread only has to be at least the size asked for.
void ExpectStackOf(size_t seen, int channel) {
#ifdef QUORVEL_UNDER_TSAN
    EXPECT_GE(seen, kChannelStack) << "stack of channel " << channel;
#else
    EXPECT_EQ(seen, kChannelStack) << "stack of channel " << channel;
#endif
}

class PoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = listener_.PortText();
        gpchServerIP = host_.data();
        gpchServerPort = port_.data();
    }

    LoopbackListener listener_;
    std::string host_ = "127.0.0.1";
    std::string port_;
};

TEST_F(PoolTest, JoinsInCreationOrderWhateverOrderTheThreadsEnd) {
    GateBoard board;
    CoutCapture console;
    std::thread pool([] { PoolThread(3); });

    std::array<Connection, 3> channels = AcceptChannels(listener_, milliseconds(10000));
    for (int channel = 0; channel < 3; ++channel) {
        ExpectStackOf(board.WaitArrived(channel), channel);
    }

    // Threads 3 and 2 end first; nothing may be joined before thread 1.
    board.Release(2);
    board.Release(1);
    ASSERT_TRUE(board.WaitLeaving(2));
    ASSERT_TRUE(board.WaitLeaving(1));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(console.Take(), "");

    board.Release(0);
    pool.join();
    EXPECT_EQ(console.Take(),
              "Joined with thread 1; Success\n"
              "Joined with thread 2; Success\n"
              "Joined with thread 3; Success\n");
}

TEST_F(PoolTest, ThreadsBeyondTheChannelsConnectAndCloseWithoutSending) {
    GateBoard board;
    CoutCapture console;
    std::thread pool([] { PoolThread(5); });

    std::map<std::string, int> greetings;
    for (int accepted = 0; accepted < 5; ++accepted) {
        std::optional<Connection> connection = listener_.Accept(milliseconds(10000));
        ASSERT_TRUE(connection);
        std::string bytes = connection->ReadFor(milliseconds(300));
        ++greetings[bytes];
    }
    EXPECT_EQ(greetings, (std::map<std::string, int>{{std::string("ZERO\n\0", 6), 1},
                                                     {std::string("ONE\n\0", 5), 1},
                                                     {std::string("TWO\n\0", 5), 1},
                                                     {"", 2}}));
    for (int channel = 0; channel < 3; ++channel) {
        board.Release(channel);
    }
    pool.join();
    EXPECT_EQ(console.Take(),
              "Joined with thread 1; Success\nJoined with thread 2; Success\n"
              "Joined with thread 3; Success\nJoined with thread 4; Success\n"
              "Joined with thread 5; Success\n");
}

TEST_F(PoolTest, CountOfZeroStartsNothingAndReturns) {
    ChildResult result = RunInChild([] { PoolThread(0); });
    EXPECT_TRUE(result.ending.exited && result.ending.code == 0) << Describe(result.ending);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(listener_.Accept(milliseconds(0)));
}

TEST_F(PoolTest, NegativeCountIsTheAllocationReport) {
    ChildResult result = RunInChild([] { PoolThread(-1); });
    EXPECT_TRUE(result.ending.exited && result.ending.code == 1) << Describe(result.ending);
    EXPECT_EQ(result.err, "calloc: Cannot allocate memory\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(listener_.Accept(milliseconds(0)));
}

}  // namespace
