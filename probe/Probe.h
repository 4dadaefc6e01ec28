// What quorvel-probe shows of a board: the buttons' lines and levels and one
// exchange with each sensor of the SPI peripheral.
#pragma once

#include <cstdint>
#include <ostream>

#include "board/Board.h"

namespace probe {

// One reading as the program takes it: for each byte a command transfer, then
// a transfer that sends back what came in and brings the answer.
struct Reading {
    std::uint8_t upper = 0;
    std::uint8_t lower = 0;
    unsigned value() const { return upper * 256u + lower; }
};
Reading Exchange(board::Board& board, std::uint8_t upperCommand, std::uint8_t lowerCommand);

// Sets up the buttons and SPI channel 0 as the program does, printing the
// board and what it found as it goes.
void SetUp(board::Board& board, std::ostream& out);

// The buttons' levels now and one reading of each sensor.
void PrintSample(board::Board& board, std::ostream& out);

}  // namespace probe
