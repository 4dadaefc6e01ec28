// The board behind the simulated wiringPi calls, and the way to swap it.
#pragma once

#include <cstdint>

namespace sim {

// What the wiringPi calls of the program do. Every call is forwarded to the
// active board, so a test can put a board of its own in place.
class Board {
  public:
    virtual ~Board() = default;
    virtual int Setup() = 0;
    virtual void PinMode(int pin, int mode) = 0;
    virtual int DigitalRead(int pin) = 0;
    virtual void Delay(unsigned int milliseconds) = 0;
    virtual int SpiSetup(int channel, int speed) = 0;
    virtual int SpiDataRW(int channel, std::uint8_t* data, int length) = 0;
};

// The board that the wiringPi calls drive: the file board of QUORVEL_SIM_DIR
// unless a ScopedBoard has put another in place.
Board& ActiveBoard();

// Puts a board in place for its own lifetime and restores the previous one.
class ScopedBoard {
  public:
    explicit ScopedBoard(Board& board);
    ~ScopedBoard();
    ScopedBoard(const ScopedBoard&) = delete;
    ScopedBoard& operator=(const ScopedBoard&) = delete;

  private:
    Board* previous_;
};

}  // namespace sim
