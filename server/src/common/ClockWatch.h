// Notices the wall clock jumping: the system clock's advance measured against a steady clock.
#pragma once

#include <chrono>
#include <optional>

namespace quorvel::server {

class ClockWatch {
  public:
    explicit ClockWatch(std::chrono::microseconds threshold = std::chrono::seconds(5));

    // How far the wall clock moved beyond the steady clock since the last call (positive:
    // forward), when that is more than the threshold either way; each jump is told once.
    std::optional<std::chrono::microseconds> Check();

  private:
    std::chrono::microseconds threshold_;
    std::chrono::microseconds offset_;  // wall minus steady
};

}  // namespace quorvel::server
