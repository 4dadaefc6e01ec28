#include "sim/SensorModel.h"

#include <cmath>

namespace sim {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Readings change in steps of 100 ms, so the upper and lower byte of one
// reading almost always come from the same value.
double Seconds(std::chrono::milliseconds elapsed) {
    return static_cast<double>(elapsed.count() / 100) / 10.0;
}

}  // namespace

SensorModel::SensorModel() : start_(std::chrono::steady_clock::now()) {}

std::uint16_t SensorModel::Potentiometer() { return PotentiometerAt(Elapsed()); }

std::uint16_t SensorModel::Thermometer() { return ThermometerAt(Elapsed()); }

std::uint16_t SensorModel::PotentiometerAt(std::chrono::milliseconds elapsed) {
    // One sweep from end to end and back every 20 s.
    double phase = std::sin(2.0 * kPi * Seconds(elapsed) / 20.0);
    return static_cast<std::uint16_t>(std::lround(511.5 + 511.5 * phase));
}

std::uint16_t SensorModel::ThermometerAt(std::chrono::milliseconds elapsed) {
    // A TMP36-style sensor (500 mV at 0 degrees C, 10 mV/K) at about 22 degrees C
    // against a 3.3 V reference, drifting by a few counts over a minute.
    double drift = 3.0 * std::sin(2.0 * kPi * Seconds(elapsed) / 60.0);
    return static_cast<std::uint16_t>(std::lround(223.0 + drift));
}

std::chrono::milliseconds SensorModel::Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start_);
}

}  // namespace sim
