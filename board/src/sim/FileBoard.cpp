#include "sim/FileBoard.h"

#include <cctype>
#include <cstdlib>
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

namespace {

// "SENT RECEIVED" in two-digit lower-case hex.
std::string TransferLine(std::uint8_t sent, std::uint8_t received) {
    const char* digits = "0123456789abcdef";
    return {digits[sent >> 4],     digits[sent & 0xF],     ' ',
            digits[received >> 4], digits[received & 0xF], '\n'};
}

}  // namespace

FileBoard::FileBoard(std::optional<std::filesystem::path> directory)
    : directory_(std::move(directory)) {
    if (directory_) {
        folder_ = std::make_unique<WatchedFolder>(directory_->string());
    }
}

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
    std::lock_guard<std::mutex> lock(spiMutex_);
    for (int i = 0; i < length; ++i) {
        std::uint8_t sent = data[i];
        data[i] = peripheral_.Transfer(sent);
        if (folder_) {
            folder_->Append("spi.log", TransferLine(sent, data[i]));
        }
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
    return folder_ ? folder_->Read(name) : std::nullopt;
}

void FileBoard::AppendLine(const std::string& name, const std::string& line) const {
    if (folder_) {
        folder_->Append(name, line + "\n");
    }
}

}  // namespace sim
