// The board on the Linux kernel's own interfaces: the GPIO character device
// (/dev/gpiochipN, its v2 interface) for the buttons and spidev for the SPI
// peripheral. Nothing beyond the C library is needed at run time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/Board.h"
#include "kernel/Calls.h"

namespace kernel {

// The GPIO line behind each wiringPi pin the program reads, by the name the
// kernel gives it: the same on the Pi 3 and 4 (the SoC's chip) and the Pi 5
// (the RP1's chip, whose number differs between kernels).
struct PinLine {
    int pin;
    const char* name;
};
inline constexpr PinLine kPinLines[] = {{1, "GPIO18"}, {4, "GPIO23"}};

inline constexpr const char* kConsumer = "quorvel";

// Failures are thrown as board::Failure, with the device, the system's reason
// and what to do about it in one line.
class KernelBoard : public board::Board {
  public:
    explicit KernelBoard(Calls calls = SystemCalls());
    ~KernelBoard() override;
    KernelBoard(const KernelBoard&) = delete;
    KernelBoard& operator=(const KernelBoard&) = delete;

    // Finds the lines of every pin by name on whichever chip has them and
    // requests them as inputs, bias left as it is. Once only; later calls
    // change nothing.
    int Setup() override;
    // Only the requested pins, and only as inputs.
    void PinMode(int pin, int mode) override;
    int DigitalRead(int pin) override;
    void Delay(unsigned int milliseconds) override;
    // Opens /dev/spidev0.<channel>: mode 0, 8 bits per word, the speed in Hz.
    int SpiSetup(int channel, int speed) override;
    // One full-duplex transfer of length bytes, in place.
    int SpiDataRW(int channel, std::uint8_t* data, int length) override;

    std::string Name() const override { return "linux"; }
    std::string PinSource(int pin) const override;
    std::string SpiSource(int channel) const override;

  private:
    struct Line {
        std::string chip;         // its device
        unsigned offset = 0;      // its number on the chip
        std::string name;         // the kernel's name for it
        std::size_t request = 0;  // which of requests_ holds it
        unsigned index = 0;       // its place in that request
    };
    struct Spi {
        std::string device;
        int fd = -1;
        std::uint32_t speed = 0;
    };

    const Line& SetUpLine(const char* call, int pin) const;
    void Close(int fd) const;

    Calls calls_;
    bool setUp_ = false;
    std::map<int, Line> lines_;  // by wiringPi pin
    std::vector<int> requests_;  // line request descriptors, one per chip
    mutable std::mutex spiMutex_;
    std::map<int, Spi> spi_;  // by channel
};

}  // namespace kernel
