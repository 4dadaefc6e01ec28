#include "sim/Board.h"

#include <atomic>
#include <new>

#include "sim/FileBoard.h"

namespace sim {
namespace {

std::atomic<Board*> activeBoard{nullptr};

// Never destroyed: when one channel thread calls exit(), the others may still
// be using the board while the static destructors run.
Board& DefaultBoard() {
    alignas(FileBoard) static unsigned char storage[sizeof(FileBoard)];
    static FileBoard* board = ::new (storage) FileBoard(FileBoard::DirectoryFromEnvironment());
    return *board;
}

}  // namespace

Board& ActiveBoard() {
    Board* board = activeBoard.load();
    return board != nullptr ? *board : DefaultBoard();
}

ScopedBoard::ScopedBoard(Board& board) : previous_(activeBoard.exchange(&board)) {}

ScopedBoard::~ScopedBoard() { activeBoard.store(previous_); }

}  // namespace sim
