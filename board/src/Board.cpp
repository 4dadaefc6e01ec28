// The active board: the one QUORVEL_BOARD names, or one a test put in place.
#include "board/Board.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "sim/FileBoard.h"

#if defined(QUORVEL_REAL_BOARD_LINUX)
#include "kernel/KernelBoard.h"
#elif defined(QUORVEL_REAL_BOARD_WIRINGPI)
#include "wiringpi/LibraryBoard.h"
#endif

namespace board {
namespace {

#if defined(QUORVEL_REAL_BOARD_LINUX)
constexpr const char* kRealBoard = "linux";
std::unique_ptr<Board> MakeRealBoard() { return std::make_unique<kernel::KernelBoard>(); }
#elif defined(QUORVEL_REAL_BOARD_WIRINGPI)
constexpr const char* kRealBoard = "wiringpi";
std::unique_ptr<Board> MakeRealBoard() { return std::make_unique<wiringpi::LibraryBoard>(); }
#else
constexpr const char* kRealBoard = nullptr;
std::unique_ptr<Board> MakeRealBoard() { return nullptr; }
#endif

std::unique_ptr<Board> MakeSimBoard() {
    return std::make_unique<sim::FileBoard>(sim::FileBoard::DirectoryFromEnvironment());
}

std::atomic<Board*> activeBoard{nullptr};

// Never destroyed: when one channel thread calls exit(), the others may still
// be using the board while the static destructors run.
Board& DefaultBoard() {
    static Board* board = MakeBoard(std::getenv("QUORVEL_BOARD")).release();
    return *board;
}

}  // namespace

void ReportAndExit(const Failure& failure) {
    // One write, so that reports of several threads never interleave.
    std::string line = std::string(failure.what()) + "\n";
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // Nothing is left to tell.
    }
    std::exit(1);
}

std::string BoardsBuiltIn() {
    return kRealBoard != nullptr ? std::string(kRealBoard) + " and sim" : "sim";
}

std::unique_ptr<Board> MakeBoard(const char* choice) {
    std::string name = choice != nullptr ? choice : "";
    if (name.empty()) {
        return kRealBoard != nullptr ? MakeRealBoard() : MakeSimBoard();
    }
    if (name == "sim") {
        return MakeSimBoard();
    }
    if (kRealBoard != nullptr && name == kRealBoard) {
        return MakeRealBoard();
    }
    throw Failure("QUORVEL_BOARD: no board '" + name + "' in this build (it has " +
                  BoardsBuiltIn() + ")");
}

Board& ActiveBoard() {
    Board* board = activeBoard.load();
    return board != nullptr ? *board : DefaultBoard();
}

ScopedBoard::ScopedBoard(Board& board) : previous_(activeBoard.exchange(&board)) {}

ScopedBoard::~ScopedBoard() { activeBoard.store(previous_); }

}  // namespace board
