// The wiringPi entry points of the program: each forwards to the active board,
// and a board's failure ends the process with its one-line report.
#include <wiringPi.h>
#include <wiringPiSPI.h>

#include "board/Board.h"

namespace {

template <typename Call>
auto Reported(Call call) -> decltype(call(board::ActiveBoard())) {
    try {
        return call(board::ActiveBoard());
    } catch (const board::Failure& failure) {
        board::ReportAndExit(failure);
    }
}

}  // namespace

extern "C" {

int wiringPiSetup(void) {
    return Reported([](board::Board& board) { return board.Setup(); });
}

void pinMode(int pin, int mode) {
    Reported([&](board::Board& board) { board.PinMode(pin, mode); });
}

int digitalRead(int pin) {
    return Reported([&](board::Board& board) { return board.DigitalRead(pin); });
}

void delay(unsigned int howLong) {
    Reported([&](board::Board& board) { board.Delay(howLong); });
}

int wiringPiSPISetup(int channel, int speed) {
    return Reported([&](board::Board& board) { return board.SpiSetup(channel, speed); });
}

int wiringPiSPIDataRW(int channel, unsigned char* data, int len) {
    return Reported([&](board::Board& board) { return board.SpiDataRW(channel, data, len); });
}

}  // extern "C"
