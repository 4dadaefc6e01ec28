// The simulated board's sensors (board/src/sim/SensorModel.cpp) as the benchmarks feed them:
// the potentiometer sweeping from end to end and back every 20 s, the thermometer drifting by
// 3 counts over a minute; and the rhythm of a Pi as the simulated client sends it, measured on
// loopback: a sensor cycle every 200.32 ms.
#pragma once

#include <cmath>
#include <cstdint>

namespace quorvel::server::bench {

constexpr std::int64_t kCycle = 200'320;  // µs between two sensor cycles
constexpr double kPi = 3.14159265358979323846;

// The model's clock, `elapsed` µs after its start: tenths of a second.
inline double ModelSeconds(std::int64_t elapsed) {
    return static_cast<double>(elapsed / 100'000) / 10.0;
}
inline int Potentiometer(std::int64_t elapsed) {
    return static_cast<int>(
        std::lround(511.5 + 511.5 * std::sin(2.0 * kPi * ModelSeconds(elapsed) / 20.0)));
}
inline int Thermometer(std::int64_t elapsed) {
    return static_cast<int>(
        std::lround(223.0 + 3.0 * std::sin(2.0 * kPi * ModelSeconds(elapsed) / 60.0)));
}

}  // namespace quorvel::server::bench
