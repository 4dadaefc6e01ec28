// Prints how much of its 40000-byte stack each channel thread uses at its
// deepest: connecting (host lookup included), greeting and a few cycles of
// its loop, on a stack painted beforehand so that the untouched part shows.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Net.h"
#include "Quorvel.h"
#include "board/Board.h"
#include "sim/FileBoard.h"

char* gpchServerIP = nullptr;
char* gpchServerPort = nullptr;

namespace {

const std::size_t kStackSize = 40000;
const unsigned char kPaint = 0xA5;

// The file board without a directory, ending the thread after some calls.
class CountingBoard : public board::Board {
  public:
    explicit CountingBoard(int calls) : left_(calls), swap_(*this) {}
    int Setup() override { return 0; }
    void PinMode(int, int) override {}
    int DigitalRead(int pin) override {
        Count();
        return pin == 1 ? 1 : 0;  // the raise button held: a message every cycle
    }
    void Delay(unsigned int) override { Count(); }
    int SpiSetup(int channel, int speed) override { return board_.SpiSetup(channel, speed); }
    int SpiDataRW(int channel, std::uint8_t* data, int length) override {
        Count();
        return board_.SpiDataRW(channel, data, length);
    }

  private:
    void Count() {
        if (--left_ < 0) {
            pthread_exit(nullptr);
        }
    }
    std::atomic<int> left_;
    sim::FileBoard board_{std::nullopt};
    board::ScopedBoard swap_;
};

std::size_t PeakUse(const char* pchSelector) {
    std::vector<unsigned char> stack(kStackSize, kPaint);
    ThreadInfo stInfo{};
    std::string selector = pchSelector;
    stInfo.pchInfoArg = selector.data();

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack.data(), stack.size());
    pthread_t thread;
    if (pthread_create(&thread, &attributes, CommTP, &stInfo) != 0) {
        std::perror("pthread_create");
        std::exit(1);
    }
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    // The stack grows down: the lowest byte that changed marks the deepest point.
    auto untouched =
        std::find_if(stack.begin(), stack.end(), [](unsigned char byte) { return byte != kPaint; });
    return static_cast<std::size_t>(stack.end() - untouched);
}

}  // namespace

int main() {
    testsupport::LoopbackListener listener(64);
    std::string host = "localhost";
    std::string port = listener.PortText();
    gpchServerIP = host.data();
    gpchServerPort = port.data();
    std::atomic<bool> done{false};
    std::thread sink([&] {
        std::vector<testsupport::Connection> connections;
        while (!done) {
            if (auto connection = listener.Accept(std::chrono::milliseconds(50))) {
                connections.push_back(std::move(*connection));
            }
            for (auto& connection : connections) {
                connection.TakeAvailable();
            }
        }
    });

    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("/dev/null");
        return 1;
    }
    const struct {
        const char* selector;
        const char* channel;
        int calls;
    } channels[] = {
        {"0", "0 push-button counter", 40}, {"1", "1 clock", 4}, {"2", "2 sensors", 80}};
    for (const auto& channel : channels) {
        CountingBoard board(channel.calls);
        std::size_t used = PeakUse(channel.selector);
        std::fprintf(stderr, "channel %s: %zu of %zu stack bytes used at the deepest (%.0f%%)\n",
                     channel.channel, used, kStackSize, 100.0 * used / kStackSize);
    }
    done = true;
    sink.join();
    return 0;
}
