#include "kernel/KernelBoard.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <wiringPi.h>

namespace kernel {
namespace {

using board::Failure;

constexpr const char* kDeviceDirectory = "/dev";
constexpr const char* kChipPrefix = "gpiochip";

std::string Reason(int error) { return std::strerror(error); }

bool IsPermission(int error) { return error == EACCES || error == EPERM; }

// A descriptor that is closed when it goes out of scope, unless released.
class Descriptor {
  public:
    Descriptor(const Calls& calls, int fd) : calls_(calls), fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            calls_.close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    const Calls& calls_;
    int fd_;
};

// The chip devices in /dev in the order of their numbers.
std::vector<std::string> ChipDevices(const Calls& calls) {
    std::optional<std::vector<std::string>> names = calls.list(kDeviceDirectory);
    if (!names) {
        throw Failure(std::string("gpio: ") + kDeviceDirectory + ": " + Reason(errno));
    }
    std::vector<std::pair<unsigned long, std::string>> chips;
    const std::size_t prefix = std::strlen(kChipPrefix);
    for (const std::string& name : *names) {
        if (name.size() > prefix && name.compare(0, prefix, kChipPrefix) == 0 &&
            std::all_of(name.begin() + prefix, name.end(),
                        [](char c) { return c >= '0' && c <= '9'; }) &&
            name.size() - prefix <= 6) {
            chips.emplace_back(std::stoul(name.substr(prefix)), name);
        }
    }
    std::sort(chips.begin(), chips.end());
    std::vector<std::string> devices;
    for (const auto& chip : chips) {
        devices.push_back(std::string(kDeviceDirectory) + "/" + chip.second);
    }
    return devices;
}

int OpenChip(const Calls& calls, const std::string& device) {
    int fd = calls.open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        std::string line = "gpio: " + device + ": " + Reason(error);
        if (IsPermission(error)) {
            line += " (the user must be in the group gpio)";
        }
        throw Failure(line);
    }
    return fd;
}

std::string LineText(const std::string& chip, unsigned offset, const std::string& name) {
    return chip + " line " + std::to_string(offset) + " (" + name + ")";
}

std::string Joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : separator) + item;
    }
    return text;
}

// A line of a wanted name as the chip describes it.
struct Seen {
    std::string chip;
    unsigned offset = 0;
    std::string name;
    bool used = false;     // held by a program, maybe another one
    std::string consumer;  // the name that program gave
};

std::string Text(const char* field, std::size_t size) {
    return std::string(field, strnlen(field, size));
}

// The line of each pin, by wiringPi pin: the first one of the wanted name on
// the chips in their order. Chips are opened one at a time and closed again.
std::map<int, Seen> FindLines(const Calls& calls, const std::vector<std::string>& chips) {
    std::map<int, Seen> found;
    for (const std::string& chip : chips) {
        if (found.size() == std::size(kPinLines)) {
            break;
        }
        Descriptor fd(calls, OpenChip(calls, chip));
        gpiochip_info info{};
        if (calls.ioctl(fd.Get(), GPIO_GET_CHIPINFO_IOCTL, &info) < 0) {
            throw Failure("gpio: " + chip + ": " + Reason(errno));
        }
        for (unsigned offset = 0; offset < info.lines; ++offset) {
            gpio_v2_line_info line{};
            line.offset = offset;
            if (calls.ioctl(fd.Get(), GPIO_V2_GET_LINEINFO_IOCTL, &line) < 0) {
                throw Failure("gpio: " + chip + " line " + std::to_string(offset) + ": " +
                              Reason(errno));
            }
            std::string name = Text(line.name, sizeof(line.name));
            for (const PinLine& wanted : kPinLines) {
                if (name == wanted.name && found.count(wanted.pin) == 0) {
                    found[wanted.pin] =
                        Seen{chip, offset, name, (line.flags & GPIO_V2_LINE_FLAG_USED) != 0,
                             Text(line.consumer, sizeof(line.consumer))};
                }
            }
        }
    }
    std::vector<std::string> missing;
    for (const PinLine& wanted : kPinLines) {
        if (found.count(wanted.pin) == 0) {
            missing.push_back(wanted.name);
        }
    }
    if (!missing.empty()) {
        throw Failure("gpio: no GPIO chip has the line" +
                      std::string(missing.size() > 1 ? "s " : " ") + Joined(missing, " and ") +
                      " (looked at " + Joined(chips, ", ") + ")");
    }
    return found;
}

// The report of a refused line request: the lines (those in use, when the
// kernel says one is busy), the reason and who holds them.
std::string RequestFailure(int error, const std::vector<Seen>& lines) {
    std::vector<std::string> named;
    std::vector<std::string> holders;
    for (const Seen& line : lines) {
        if (error != EBUSY || line.used) {
            named.push_back(LineText(line.chip, line.offset, line.name));
        }
        if (!line.consumer.empty()) {
            holders.push_back("'" + line.consumer + "'");
        }
    }
    if (named.empty()) {
        for (const Seen& line : lines) {
            named.push_back(LineText(line.chip, line.offset, line.name));
        }
    }
    std::string report = "gpio: " + Joined(named, ", ") + ": " + Reason(error);
    if (error == EBUSY) {
        report += " (held by another program" +
                  (holders.empty() ? std::string() : ": " + Joined(holders, ", ")) + ")";
    } else if (IsPermission(error)) {
        report += " (the user must be in the group gpio)";
    }
    return report;
}

}  // namespace

KernelBoard::KernelBoard(Calls calls) : calls_(std::move(calls)) {}

KernelBoard::~KernelBoard() {
    for (int fd : requests_) {
        Close(fd);
    }
    for (const auto& entry : spi_) {
        Close(entry.second.fd);
    }
}

void KernelBoard::Close(int fd) const {
    if (fd >= 0) {
        calls_.close(fd);
    }
}

int KernelBoard::Setup() {
    if (setUp_) {
        return 0;
    }
    std::vector<std::string> chips = ChipDevices(calls_);
    if (chips.empty()) {
        throw Failure(std::string("gpio: no GPIO chip (") + kDeviceDirectory + "/" + kChipPrefix +
                      "*): " + Reason(ENOENT));
    }

    std::map<int, Seen> found = FindLines(calls_, chips);

    // One request per chip, for all of its lines.
    std::map<std::string, std::vector<int>> pinsByChip;
    for (const auto& entry : found) {
        pinsByChip[entry.second.chip].push_back(entry.first);
    }
    std::map<int, Line> lines;
    std::vector<int> requests;
    try {
        for (const auto& [chip, pins] : pinsByChip) {
            Descriptor fd(calls_, OpenChip(calls_, chip));
            gpio_v2_line_request request{};
            for (std::size_t i = 0; i < pins.size(); ++i) {
                request.offsets[i] = found[pins[i]].offset;
            }
            request.num_lines = static_cast<std::uint32_t>(pins.size());
            std::strncpy(request.consumer, kConsumer, sizeof(request.consumer) - 1);
            request.config.flags = GPIO_V2_LINE_FLAG_INPUT;
            request.config.num_attrs = 0;
            if (calls_.ioctl(fd.Get(), GPIO_V2_GET_LINE_IOCTL, &request) < 0) {
                int error = errno;
                std::vector<Seen> requested;
                for (int pin : pins) {
                    requested.push_back(found[pin]);
                }
                throw Failure(RequestFailure(error, requested));
            }
            requests.push_back(request.fd);
            for (std::size_t i = 0; i < pins.size(); ++i) {
                const Seen& seen = found[pins[i]];
                lines[pins[i]] = Line{chip, seen.offset, seen.name, requests.size() - 1,
                                      static_cast<unsigned>(i)};
            }
        }
    } catch (const Failure&) {
        for (int fd : requests) {
            Close(fd);
        }
        throw;
    }
    lines_ = std::move(lines);
    requests_ = std::move(requests);
    setUp_ = true;
    return 0;
}

const KernelBoard::Line& KernelBoard::SetUpLine(const char* call, int pin) const {
    if (!setUp_) {
        throw Failure(std::string(call) + ": wiringPi pin " + std::to_string(pin) +
                      " before wiringPiSetup");
    }
    auto line = lines_.find(pin);
    if (line == lines_.end()) {
        throw Failure(std::string(call) + ": wiringPi pin " + std::to_string(pin) +
                      " is not set up (this board has the pins 1 and 4)");
    }
    return line->second;
}

void KernelBoard::PinMode(int pin, int mode) {
    SetUpLine("pinMode", pin);
    if (mode != INPUT) {
        throw Failure("pinMode: wiringPi pin " + std::to_string(pin) +
                      " can only be an input, not mode " + std::to_string(mode));
    }
}

int KernelBoard::DigitalRead(int pin) {
    const Line& line = SetUpLine("digitalRead", pin);
    gpio_v2_line_values values{};
    values.mask = 1ULL << line.index;
    if (calls_.ioctl(requests_[line.request], GPIO_V2_LINE_GET_VALUES_IOCTL, &values) < 0) {
        throw Failure("gpio: " + LineText(line.chip, line.offset, line.name) + ": " +
                      Reason(errno));
    }
    return (values.bits & values.mask) != 0 ? HIGH : LOW;
}

void KernelBoard::Delay(unsigned int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int KernelBoard::SpiSetup(int channel, int speed) {
    if (channel != 0 && channel != 1) {
        throw Failure("wiringPiSPISetup: no SPI channel " + std::to_string(channel) +
                      " (this board has the channels 0 and 1)");
    }
    if (speed <= 0) {
        throw Failure("wiringPiSPISetup: no SPI speed " + std::to_string(speed) + " Hz");
    }
    std::string device = "/dev/spidev0." + std::to_string(channel);
    int opened = calls_.open(device, O_RDWR | O_CLOEXEC);
    if (opened < 0) {
        int error = errno;
        std::string line = "spi: " + device + ": " + Reason(error);
        if (error == ENOENT) {
            line +=
                " (SPI must be enabled: dtparam=spi=on in /boot/firmware/config.txt, then reboot)";
        } else if (IsPermission(error)) {
            line += " (the user must be in the group spi)";
        }
        throw Failure(line);
    }
    Descriptor fd(calls_, opened);
    std::uint8_t mode = SPI_MODE_0;
    std::uint8_t bits = 8;
    std::uint32_t hz = static_cast<std::uint32_t>(speed);
    const struct {
        unsigned long request;
        void* value;
        std::string what;
    } settings[] = {
        {SPI_IOC_WR_MODE, &mode, "mode 0"},
        {SPI_IOC_WR_BITS_PER_WORD, &bits, "8 bits per word"},
        {SPI_IOC_WR_MAX_SPEED_HZ, &hz, std::to_string(speed) + " Hz"},
    };
    for (const auto& setting : settings) {
        if (calls_.ioctl(fd.Get(), setting.request, setting.value) < 0) {
            throw Failure("spi: " + device + ": cannot set " + setting.what + ": " + Reason(errno));
        }
    }

    std::lock_guard<std::mutex> lock(spiMutex_);
    auto previous = spi_.find(channel);
    if (previous != spi_.end()) {
        Close(previous->second.fd);
        spi_.erase(previous);
    }
    // The descriptor now belongs to the channel.
    spi_[channel] = Spi{device, fd.Release(), hz};
    return opened;
}

int KernelBoard::SpiDataRW(int channel, std::uint8_t* data, int length) {
    std::lock_guard<std::mutex> lock(spiMutex_);
    auto spi = spi_.find(channel);
    if (spi == spi_.end()) {
        throw Failure("wiringPiSPIDataRW: SPI channel " + std::to_string(channel) +
                      " before wiringPiSPISetup");
    }
    if (length < 0) {
        throw Failure("wiringPiSPIDataRW: no transfer of " + std::to_string(length) + " bytes");
    }
    if (length == 0) {
        return 0;
    }
    spi_ioc_transfer transfer{};
    transfer.tx_buf = reinterpret_cast<std::uintptr_t>(data);
    transfer.rx_buf = reinterpret_cast<std::uintptr_t>(data);
    transfer.len = static_cast<std::uint32_t>(length);
    transfer.speed_hz = spi->second.speed;
    transfer.bits_per_word = 8;
    int result = calls_.ioctl(spi->second.fd, SPI_IOC_MESSAGE(1), &transfer);
    if (result < 0) {
        throw Failure("spi: " + spi->second.device + ": transfer of " + std::to_string(length) +
                      (length == 1 ? " byte: " : " bytes: ") + Reason(errno));
    }
    return result;
}

std::string KernelBoard::PinSource(int pin) const {
    auto line = lines_.find(pin);
    if (line == lines_.end()) {
        return "not set up";
    }
    return LineText(line->second.chip, line->second.offset, line->second.name);
}

std::string KernelBoard::SpiSource(int channel) const {
    std::lock_guard<std::mutex> lock(spiMutex_);
    auto spi = spi_.find(channel);
    if (spi == spi_.end()) {
        return "not set up";
    }
    return spi->second.device + ", mode 0, 8 bits per word, " + std::to_string(spi->second.speed) +
           " Hz";
}

}  // namespace kernel
