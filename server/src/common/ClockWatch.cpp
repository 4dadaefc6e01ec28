#include "common/ClockWatch.h"

namespace quorvel::server {

namespace {

std::chrono::microseconds WallMinusSteady() {
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    return duration_cast<microseconds>(std::chrono::system_clock::now().time_since_epoch()) -
           duration_cast<microseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

ClockWatch::ClockWatch(std::chrono::microseconds threshold)
    : threshold_(threshold), offset_(WallMinusSteady()) {}

std::optional<std::chrono::microseconds> ClockWatch::Check() {
    const auto offset = WallMinusSteady();
    const auto jump = offset - offset_;
    // Slow drift (NTP slewing) adds up too: the offset follows it, so only a jump is told.
    offset_ = offset;
    if (jump > threshold_ || -jump > threshold_) return jump;
    return std::nullopt;
}

}  // namespace quorvel::server
