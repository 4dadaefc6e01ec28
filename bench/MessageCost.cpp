// CPU cost of the program's hot paths: one value message from number to
// socket, and one SPI exchange with its console echo.
#include <sys/socket.h>

#include <atomic>
#include <iostream>
#include <streambuf>
#include <thread>

#include <benchmark/benchmark.h>

#include "Net.h"
#include "Quorvel.h"
#include "board/Board.h"
#include "sim/FileBoard.h"

char* gpchServerIP = nullptr;
char* gpchServerPort = nullptr;

namespace {

// A connected pair whose reading end a thread keeps empty.
class DrainedSocket {
  public:
    DrainedSocket() {
        reader_ = std::thread([this] {
            char chunk[65536];
            while (recv(pair_.reader.Fd(), chunk, sizeof(chunk), 0) > 0) {
            }
        });
    }
    ~DrainedSocket() {
        shutdown(pair_.writer.Fd(), SHUT_RDWR);
        reader_.join();
    }
    int Fd() const { return pair_.writer.Fd(); }

  private:
    testsupport::SocketPair pair_ = testsupport::MakeSocketPair();
    std::thread reader_;
};

class NullBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return c; }
};

void CountMessage(benchmark::State& state) {
    DrainedSocket socket;
    int iCount = 0;
    for (auto _ : state) {
        SendPushB(socket.Fd(), ++iCount);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CountMessage);

void LabelledValueMessage(benchmark::State& state) {
    DrainedSocket socket;
    int iVal = 0;
    for (auto _ : state) {
        SendPoTh(socket.Fd(), iVal++ & 0xFFFF, "Potentiometer");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LabelledValueMessage);

void SpiExchange(benchmark::State& state) {
    sim::FileBoard board(std::nullopt);
    board::ScopedBoard swap(board);
    NullBuffer discard;
    std::streambuf* console = std::cout.rdbuf(&discard);
    unsigned char uchAnswer = 0;
    for (auto _ : state) {
        SpiDataRW(0x16, uchAnswer, "UB = ");
        benchmark::DoNotOptimize(uchAnswer);
    }
    std::cout.rdbuf(console);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SpiExchange);

}  // namespace

BENCHMARK_MAIN();
