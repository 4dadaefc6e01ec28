#include "sim/SensorModel.h"

#include <array>
#include <cstddef>

namespace sim {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Readings change in steps of 100 ms, so the upper and lower byte of one
// reading almost always come from the same value.
constexpr long long kStepMs = 100;
constexpr std::size_t kSweepSteps = 200;  // 20 s
constexpr std::size_t kDriftSteps = 600;  // 60 s

// The sine of x in [-pi, pi], from its Taylor series: exact to the last bits
// of a double there, and computed by the compiler, so that the model needs no
// code of the maths library at run time (whose pages would be most of what
// the simulated board adds to the program's memory).
constexpr double Sine(double x) {
    double term = x;
    double sum = x;
    for (int n = 1; n < 30; ++n) {
        term *= -x * x / ((2.0 * n) * (2.0 * n + 1.0));
        sum += term;
    }
    return sum;
}

// sin(2 pi step / steps), with the angle brought into [-pi, pi] first.
constexpr double SineOfStep(std::size_t step, std::size_t steps) {
    double angle = 2.0 * kPi * static_cast<double>(step) / static_cast<double>(steps);
    return Sine(angle > kPi ? angle - 2.0 * kPi : angle);
}

// Rounds half away from zero, as lround does, for the model's positive values.
constexpr std::uint16_t Rounded(double value) {
    return static_cast<std::uint16_t>(static_cast<long long>(value + 0.5));
}

template <std::size_t Steps, typename Reading>
constexpr std::array<std::uint16_t, Steps> Table(Reading reading) {
    std::array<std::uint16_t, Steps> table{};
    for (std::size_t step = 0; step < Steps; ++step) {
        table[step] = Rounded(reading(SineOfStep(step, Steps)));
    }
    return table;
}

// One sweep from end to end and back every 20 s.
constexpr std::array<std::uint16_t, kSweepSteps> kSweep =
    Table<kSweepSteps>([](double phase) { return 511.5 + 511.5 * phase; });

// A TMP36-style sensor (500 mV at 0 degrees C, 10 mV/K) at about 22 degrees C
// against a 3.3 V reference, drifting by a few counts over a minute.
constexpr std::array<std::uint16_t, kDriftSteps> kDrift =
    Table<kDriftSteps>([](double phase) { return 223.0 + 3.0 * phase; });

std::size_t Step(std::chrono::milliseconds elapsed, std::size_t steps) {
    long long step = elapsed.count() / kStepMs;
    return static_cast<std::size_t>(step < 0 ? 0 : step) % steps;
}

}  // namespace

SensorModel::SensorModel() : start_(std::chrono::steady_clock::now()) {}

std::uint16_t SensorModel::Potentiometer() { return PotentiometerAt(Elapsed()); }

std::uint16_t SensorModel::Thermometer() { return ThermometerAt(Elapsed()); }

std::uint16_t SensorModel::PotentiometerAt(std::chrono::milliseconds elapsed) {
    return kSweep[Step(elapsed, kSweepSteps)];
}

std::uint16_t SensorModel::ThermometerAt(std::chrono::milliseconds elapsed) {
    return kDrift[Step(elapsed, kDriftSteps)];
}

std::chrono::milliseconds SensorModel::Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start_);
}

}  // namespace sim
