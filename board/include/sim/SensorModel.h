// Built-in sensor readings for a board with no sensor files.
#pragma once

#include <chrono>
#include <cstdint>

#include "sim/Peripheral.h"

namespace sim {

// A potentiometer that someone turns slowly back and forth, and a thermometer
// that drifts a little around room temperature, both as 10-bit ADC counts.
class SensorModel : public SensorSource {
  public:
    SensorModel();
    std::uint16_t Potentiometer() override;
    std::uint16_t Thermometer() override;

    // The readings at a given time since the model started.
    static std::uint16_t PotentiometerAt(std::chrono::milliseconds elapsed);
    static std::uint16_t ThermometerAt(std::chrono::milliseconds elapsed);

  private:
    std::chrono::milliseconds Elapsed() const;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace sim
