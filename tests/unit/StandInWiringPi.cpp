// A stand-in for the wiringPi library, loaded by the tests of the board that
// forwards to it: it notes every call and answers predictably.
#include <string>

namespace {
std::string calls;
}

extern "C" {

const char* StandInCalls() { return calls.c_str(); }

int wiringPiSetup(void) {
    calls += "wiringPiSetup;";
    return 0;
}

void pinMode(int pin, int mode) {
    calls += "pinMode " + std::to_string(pin) + " " + std::to_string(mode) + ";";
}

int digitalRead(int pin) {
    calls += "digitalRead " + std::to_string(pin) + ";";
    return pin == 4 ? 1 : 0;
}

void delay(unsigned int howLong) { calls += "delay " + std::to_string(howLong) + ";"; }

int wiringPiSPISetup(int channel, int speed) {
    calls += "wiringPiSPISetup " + std::to_string(channel) + " " + std::to_string(speed) + ";";
    return 7;
}

int wiringPiSPIDataRW(int channel, unsigned char* data, int len) {
    calls += "wiringPiSPIDataRW " + std::to_string(channel) + " " + std::to_string(len) + ";";
    for (int i = 0; i < len; ++i) {
        data[i] = static_cast<unsigned char>(data[i] + 1);
    }
    return len;
}

}  // extern "C"
