// The board behind the wiringPi calls, the way to swap it, and how a board
// reports a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace board {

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

    // For people checking their wiring: the board's name, where a pin's level
    // comes from and what an SPI channel talks to (after the set-up calls).
    virtual std::string Name() const { return "custom"; }
    virtual std::string PinSource(int pin) const { return "wiringPi pin " + std::to_string(pin); }
    virtual std::string SpiSource(int channel) const {
        return "SPI channel " + std::to_string(channel);
    }
};

// A failure of a board call: the one line that reports it (no newline).
class Failure : public std::runtime_error {
  public:
    explicit Failure(const std::string& line) : std::runtime_error(line) {}
};

// Writes the failure's line on standard error and ends the process with status 1.
[[noreturn]] void ReportAndExit(const Failure& failure);

// The boards this build carries, in the words QUORVEL_BOARD takes: the real
// one first (if any), then "sim".
std::string BoardsBuiltIn();

// The board that QUORVEL_BOARD names: unset or empty is the build's real board
// (the simulated one in a build without a real board), "sim" the simulated
// board of QUORVEL_SIM_DIR. Throws Failure for a name this build does not have.
std::unique_ptr<Board> MakeBoard(const char* choice);

// The board that the wiringPi calls drive: the one MakeBoard gives for the
// environment, made at the first call and never destroyed, unless a
// ScopedBoard has put another in place. Throws Failure as MakeBoard does.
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

}  // namespace board
