// The SPI peripheral that answers the sensor channel's command bytes.
#pragma once

#include <cstdint>

namespace sim {

// Where the peripheral takes its two 16-bit readings from.
class SensorSource {
  public:
    virtual ~SensorSource() = default;
    virtual std::uint16_t Potentiometer() = 0;
    virtual std::uint16_t Thermometer() = 0;
};

// Every received command byte loads the byte that goes back in the next
// transfer; any other byte loads 0x00. So the first transfer of an exchange
// returns a stale byte and the second one the answer.
class Peripheral {
  public:
    static constexpr std::uint8_t kPotentiometerUpper = 0x16;
    static constexpr std::uint8_t kPotentiometerLower = 0x08;
    static constexpr std::uint8_t kThermometerUpper = 0x0D;
    static constexpr std::uint8_t kThermometerLower = 0x23;

    explicit Peripheral(SensorSource& sensors) : sensors_(sensors) {}

    // One full-duplex byte: returns the loaded byte, loads the next one.
    std::uint8_t Transfer(std::uint8_t received);

  private:
    std::uint8_t AnswerFor(std::uint8_t command);

    SensorSource& sensors_;
    std::uint8_t loaded_ = 0x00;
};

}  // namespace sim
