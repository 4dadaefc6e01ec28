// The wiringPi entry points of the simulated board: each forwards to the active board.
#include <wiringPi.h>
#include <wiringPiSPI.h>

#include "sim/Board.h"

extern "C" {

int wiringPiSetup(void) { return sim::ActiveBoard().Setup(); }

void pinMode(int pin, int mode) { sim::ActiveBoard().PinMode(pin, mode); }

int digitalRead(int pin) { return sim::ActiveBoard().DigitalRead(pin); }

void delay(unsigned int howLong) { sim::ActiveBoard().Delay(howLong); }

int wiringPiSPISetup(int channel, int speed) { return sim::ActiveBoard().SpiSetup(channel, speed); }

int wiringPiSPIDataRW(int channel, unsigned char* data, int len) {
    return sim::ActiveBoard().SpiDataRW(channel, data, len);
}

}  // extern "C"
