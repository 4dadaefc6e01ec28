/*
 * Simulates the device end of an SPI exchange, where a byte goes out while one comes in: Transfer
 * returns the answer loaded by the previous byte and loads the one for this byte.
 */
#include "sim/Peripheral.h"

namespace sim {

std::uint8_t Peripheral::Transfer(std::uint8_t received) {
    std::uint8_t sent = loaded_;
    loaded_ = AnswerFor(received);
    return sent;
}

std::uint8_t Peripheral::AnswerFor(std::uint8_t command) {
    switch (command) {
        // A reading of 700 (0x2BC) is answered as 0x02 for the upper command and 0xBC for the
        // lower.
        case kPotentiometerUpper:
            return static_cast<std::uint8_t>(sensors_.Potentiometer() >> 8);
        case kPotentiometerLower:
            return static_cast<std::uint8_t>(sensors_.Potentiometer() & 0xFF);
        case kThermometerUpper:
            return static_cast<std::uint8_t>(sensors_.Thermometer() >> 8);
        case kThermometerLower:
            return static_cast<std::uint8_t>(sensors_.Thermometer() & 0xFF);
        default:
            return 0x00;
    }
}

}  // namespace sim
