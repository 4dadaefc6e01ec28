// Linked into the clock test only: its time() takes the place of the C
// library's, and reports the real clock unless a test has pinned an instant.
#include "FakeTime.h"

#include <atomic>

namespace {

std::atomic<bool> pinned{false};
std::atomic<std::time_t> pinnedInstant{0};

}  // namespace

namespace testsupport {

void PinTime(std::optional<std::time_t> instant) {
    pinnedInstant = instant.value_or(0);
    pinned = instant.has_value();
}

}  // namespace testsupport

extern "C" std::time_t time(std::time_t* result) {
    std::time_t now;
    if (pinned) {
        now = pinnedInstant;
    } else {
        timespec current;
        clock_gettime(CLOCK_REALTIME, &current);
        now = current.tv_sec;
    }
    if (result != nullptr) {
        *result = now;
    }
    return now;
}
