// What the end-to-end tests know of the boards the program was built with.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// The build's real board ("linux", "wiringpi") or "sim" if it has none.
inline const std::string kRealBoard = QUORVEL_REAL_BOARD;

// True when this machine has a GPIO chip, so the kernel board would find one.
inline bool HasGpioChip() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
        if (entry.path().filename().string().rfind("gpiochip", 0) == 0) {
            return true;
        }
    }
    return false;
}

// The kernel board's report on a machine without GPIO.
inline const std::string kNoChipReport =
    "gpio: no GPIO chip (/dev/gpiochip*): No such file or directory\n";

// The report of a QUORVEL_BOARD value that names no board of this build.
inline std::string UnknownBoardReport(const std::string& name) {
    return "QUORVEL_BOARD: no board '" + name + "' in this build (it has " +
           (kRealBoard == "sim" ? std::string("sim") : kRealBoard + " and sim") + ")\n";
}

}  // namespace testsupport
