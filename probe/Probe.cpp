#include "Probe.h"

#include <cstdio>
#include <string>

#include <wiringPi.h>

namespace probe {
namespace {

constexpr int kSpiChannel = 0;
constexpr int kSpiSpeed = 500000;

struct Button {
    int pin;
    const char* role;
};
constexpr Button kButtons[] = {{1, "raise"}, {4, "lower"}};

struct Sensor {
    const char* name;
    std::uint8_t upperCommand;
    std::uint8_t lowerCommand;
};
constexpr Sensor kSensors[] = {{"potentiometer", 0x16, 0x08}, {"thermometer", 0x0D, 0x23}};

std::string Hex(std::uint8_t byte) {
    char text[3];
    std::snprintf(text, sizeof(text), "%02x", byte);
    return text;
}

std::uint8_t Answer(board::Board& board, std::uint8_t command) {
    std::uint8_t byte = command;
    for (int transfer = 0; transfer < 2; ++transfer) {
        board.SpiDataRW(kSpiChannel, &byte, 1);
    }
    return byte;
}

}  // namespace

Reading Exchange(board::Board& board, std::uint8_t upperCommand, std::uint8_t lowerCommand) {
    Reading reading;
    reading.upper = Answer(board, upperCommand);
    reading.lower = Answer(board, lowerCommand);
    return reading;
}

void SetUp(board::Board& board, std::ostream& out) {
    out << "board: " << board.Name() << std::endl;
    board.Setup();
    for (const Button& button : kButtons) {
        board.PinMode(button.pin, INPUT);
    }
    board.SpiSetup(kSpiChannel, kSpiSpeed);
    out << "SPI channel " << kSpiChannel << ": " << board.SpiSource(kSpiChannel) << std::endl;
}

void PrintSample(board::Board& board, std::ostream& out) {
    for (const Button& button : kButtons) {
        int level = board.DigitalRead(button.pin);
        out << button.role << " button, wiringPi pin " << button.pin << ": "
            << board.PinSource(button.pin) << ", level " << level
            << (level == HIGH ? " (pressed)" : " (released)") << '\n';
    }
    for (const Sensor& sensor : kSensors) {
        Reading reading = Exchange(board, sensor.upperCommand, sensor.lowerCommand);
        out << sensor.name << " (commands " << Hex(sensor.upperCommand) << ' '
            << Hex(sensor.lowerCommand) << "): answer bytes " << Hex(reading.upper) << ' '
            << Hex(reading.lower) << ", reading " << reading.value() << '\n';
    }
    out << std::flush;
}

}  // namespace probe
