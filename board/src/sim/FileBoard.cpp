/*
 * Plays the board's part with plain files in an optional directory: pin levels and sensor readings
 * are read from files there, and setup calls and SPI bytes are appended to logs. SPI bytes pass
 * through the simulated peripheral, while Sensors takes a reading from its file if that parses and
 * from the built-in model otherwise. Files are opened afresh for each access, so an edit shows at
 * the next read. With no directory, pins read low, readings come from the model and nothing is
 * logged.
 */
#include "sim/FileBoard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace sim {

bool IsHighLevel(const std::string& text) { return text == "1" || text == "1\n"; }

std::optional<std::uint16_t> ParseReading(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    // Five digits are enough for 65535, so longer text is refused before value can grow large:
    // "00042" gives 42, "000042" gives nullopt.
    if (begin == end || end - begin > 5) {
        return std::nullopt;
    }
    unsigned long value = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    // Five digits still reach 99999; without this test "65536" would wrap to 0 in the cast.
    if (value > 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

FileBoard::FileBoard(std::optional<std::filesystem::path> directory)
    : directory_(std::move(directory)) {}

std::optional<std::filesystem::path> FileBoard::DirectoryFromEnvironment() {
    const char* directory = std::getenv("QUORVEL_SIM_DIR");
    // An empty variable counts as unset, since an empty path would make the file names resolve
    // against the current directory.
    if (directory == nullptr || *directory == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(directory);
}

int FileBoard::Setup() {
    AppendLine("board.log", "wiringPiSetup");
    return 0;
}

void FileBoard::PinMode(int pin, int mode) {
    AppendLine("board.log", "pinMode " + std::to_string(pin) + " " + std::to_string(mode));
}

int FileBoard::DigitalRead(int pin) {
    std::optional<std::string> level = ReadFile("pin" + std::to_string(pin));
    // A missing file, or one holding anything but "1" with an optional newline, reads as low.
    return level && IsHighLevel(*level) ? 1 : 0;
}

void FileBoard::Delay(unsigned int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int FileBoard::SpiSetup(int channel, int speed) {
    AppendLine("board.log",
               "wiringPiSPISetup " + std::to_string(channel) + " " + std::to_string(speed));
    return 0;
}

int FileBoard::SpiDataRW(int /*channel*/, std::uint8_t* data, int length) {
    // Held for the whole transfer: the peripheral carries an answer over from one byte to the
    // next, so interleaved transfers would pick up each other's answers.
    std::lock_guard<std::mutex> lock(spiMutex_);
    for (int i = 0; i < length; ++i) {
        // Kept for the log, because the answer overwrites the byte in the caller's buffer.
        std::uint8_t sent = data[i];
        data[i] = peripheral_.Transfer(sent);
        char line[8];
        std::snprintf(line, sizeof(line), "%02x %02x", sent, data[i]);
        AppendLine("spi.log", line);
    }
    return length;
}

std::string FileBoard::PinSource(int pin) const {
    std::string file = "pin" + std::to_string(pin);
    if (!directory_) {
        return "no " + file + " file (QUORVEL_SIM_DIR is not set)";
    }
    return (*directory_ / file).string();
}

std::string FileBoard::SpiSource(int /*channel*/) const {
    if (!directory_) {
        return "simulated peripheral, readings of the built-in model";
    }
    return "simulated peripheral, readings from " + (*directory_ / "potentiometer").string() +
           " and " + (*directory_ / "thermometer").string() + ", else the built-in model";
}

std::uint16_t FileBoard::Sensors::Potentiometer() {
    std::optional<std::string> text = board_.ReadFile("potentiometer");
    std::optional<std::uint16_t> reading = text ? ParseReading(*text) : std::nullopt;
    return reading ? *reading : model_.Potentiometer();
}

std::uint16_t FileBoard::Sensors::Thermometer() {
    std::optional<std::string> text = board_.ReadFile("thermometer");
    std::optional<std::uint16_t> reading = text ? ParseReading(*text) : std::nullopt;
    return reading ? *reading : model_.Thermometer();
}

std::optional<std::string> FileBoard::ReadFile(const std::string& name) const {
    if (!directory_) {
        return std::nullopt;
    }
    std::ifstream file(*directory_ / name, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << file.rdbuf();
    // An empty file gives an empty string, not nullopt; IsHighLevel and ParseReading turn that
    // down themselves.
    return content.str();
}

void FileBoard::AppendLine(const std::string& name, const std::string& line) const {
    if (!directory_) {
        return;
    }
    // Only an existing log is written; O_APPEND keeps whole lines of
    // concurrent writers apart, and nothing is buffered until exit.
    int fd = ::open((*directory_ / name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
        // A simulated log that cannot be written is no fault of the program.
    }
    ::close(fd);
}

}  // namespace sim
