// Pins the C library's time() to a chosen instant for the clock tests.
#pragma once

#include <ctime>
#include <optional>

namespace testsupport {

// The instant time() reports from now on; nothing restores the real clock.
void PinTime(std::optional<std::time_t> instant);

}  // namespace testsupport
