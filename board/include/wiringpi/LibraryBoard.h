// The board of the real wiringPi library, loaded when it is first used, so
// that the same program also runs on the simulated board where wiringPi is
// not installed.
#pragma once

#include <mutex>
#include <string>

#include "board/Board.h"

// The file name the linker knows the library by; dlopen searches for it.
#ifndef QUORVEL_WIRINGPI_LIBRARY
#define QUORVEL_WIRINGPI_LIBRARY "libwiringPi.so"
#endif

namespace wiringpi {

class LibraryBoard : public board::Board {
  public:
    // library: what dlopen is given, a file name or a path.
    explicit LibraryBoard(std::string library = QUORVEL_WIRINGPI_LIBRARY);
    ~LibraryBoard() override;
    LibraryBoard(const LibraryBoard&) = delete;
    LibraryBoard& operator=(const LibraryBoard&) = delete;

    int Setup() override;
    void PinMode(int pin, int mode) override;
    int DigitalRead(int pin) override;
    void Delay(unsigned int milliseconds) override;
    int SpiSetup(int channel, int speed) override;
    int SpiDataRW(int channel, std::uint8_t* data, int length) override;

    std::string Name() const override { return "wiringpi"; }
    std::string PinSource(int pin) const override;
    std::string SpiSource(int channel) const override;

  private:
    struct Api {
        int (*setup)() = nullptr;
        void (*pinMode)(int, int) = nullptr;
        int (*digitalRead)(int) = nullptr;
        void (*delay)(unsigned int) = nullptr;
        int (*spiSetup)(int, int) = nullptr;
        int (*spiDataRW)(int, unsigned char*, int) = nullptr;
    };
    // Loads the library at the first call; throws board::Failure if it cannot.
    const Api& Library();

    std::string library_;
    std::once_flag loaded_;
    void* handle_ = nullptr;
    std::string error_;
    Api api_;
};

}  // namespace wiringpi
