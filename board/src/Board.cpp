#include "sim/Board.h"

#include <atomic>

#include "sim/FileBoard.h"

namespace sim {
namespace {

std::atomic<Board*> activeBoard{nullptr};

Board& DefaultBoard() {
    static FileBoard board(FileBoard::DirectoryFromEnvironment());
    return board;
}

}  // namespace

Board& ActiveBoard() {
    Board* board = activeBoard.load();
    return board != nullptr ? *board : DefaultBoard();
}

ScopedBoard::ScopedBoard(Board& board) : previous_(activeBoard.exchange(&board)) {}

ScopedBoard::~ScopedBoard() { activeBoard.store(previous_); }

}  // namespace sim
