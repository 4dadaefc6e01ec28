// A kernel for the kernel board's tests: GPIO chips with named lines and
// spidev devices that answer the board's calls as the kernel would, and a
// record of every request made.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kernel/Calls.h"

namespace testsupport {

struct FakeLine {
    std::string name;
    int level = 0;
    std::string consumer;  // set: held by another program
};

struct FakeChip {
    std::vector<FakeLine> lines;
    int openError = 0;     // errno of open, if it fails
    int requestError = 0;  // errno of a line request, if it fails
    int valuesError = 0;   // errno of reading the values, if it fails
};

// Lines named like the Raspberry Pi's SoC chip: GPIO0 ... GPIO<count - 1>.
std::vector<FakeLine> GpioLines(int count);
// Lines none of which the board looks for.
std::vector<FakeLine> OtherLines(int count);

class FakeKernel {
  public:
    // Requests the board made, as it made them.
    struct LineRequest {
        std::string chip;
        std::vector<std::uint32_t> offsets;
        std::uint64_t flags = 0;
        std::string consumer;
        std::uint32_t attributes = 0;
    };
    struct Transfer {
        std::string device;
        std::uint64_t tx = 0;
        std::uint64_t rx = 0;
        std::uint32_t length = 0;
        std::uint32_t speed = 0;
        std::uint8_t bits = 0;
        std::vector<std::uint8_t> sent;
    };

    std::map<std::string, FakeChip> chips;  // by device, such as "/dev/gpiochip0"
    std::vector<std::string> otherDevices{"null", "zero", "spidev0.0", "gpiomem"};
    int listError = 0;  // errno of listing /dev, if it fails
    std::map<std::string, int> spiDevices{{"/dev/spidev0.0", 0}, {"/dev/spidev0.1", 0}};
    // errno of one SPI setting, by its ioctl request, if it fails
    std::map<unsigned long, int> spiSettingErrors;
    int transferError = 0;
    // What the peripheral sends back for each byte it receives.
    std::function<std::uint8_t(std::uint8_t)> peripheral = [](std::uint8_t byte) {
        return static_cast<std::uint8_t>(~byte);
    };

    kernel::Calls Calls();

    std::vector<std::string> opened;  // "device flags" of every open
    std::vector<LineRequest> lineRequests;
    int valueReads = 0;
    std::vector<std::string> spiSettings;  // "mode 0", "bits 8", "speed 500000" as set
    std::vector<Transfer> transfers;
    std::vector<std::string> unexpected;  // calls no kernel would answer
    // Descriptors open now, with what they are.
    std::map<int, std::string> open;

  private:
    struct Handle {
        std::string device;
        enum { kChip, kLines, kSpi } kind = kChip;
        std::vector<std::uint32_t> offsets;  // of a line request
    };

    int Open(const std::string& path, int flags);
    int Ioctl(int fd, unsigned long request, void* argument);
    int Close(int fd);
    int ChipIoctl(const Handle& handle, unsigned long request, void* argument);
    int SpiIoctl(const Handle& handle, unsigned long request, void* argument);
    int Fail(int error);
    int NewHandle(Handle handle);

    std::map<int, Handle> handles_;
    std::set<std::pair<std::string, std::uint32_t>> held_;  // lines the board requested
    int nextFd_ = 100;
};

}  // namespace testsupport
