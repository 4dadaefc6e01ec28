/*
 * Forwards the board calls to a shared library that is loaded at run time, so the program starts
 * without it. Each forwarding method goes through Library(), which loads and resolves on first use
 * and throws board::Failure if that failed. PinSource and SpiSource only build descriptions and
 * load nothing.
 */
#include "wiringpi/LibraryBoard.h"

#include <dlfcn.h>

#include <type_traits>

namespace wiringpi {
namespace {

// BCM GPIO numbers of the wiringPi pins the program reads, for the wiring check.
int GpioOfPin(int pin) {
    switch (pin) {
        case 1:
            return 18;
        case 4:
            return 23;
        default:
            // A negative number makes PinSource leave out the GPIO part.
            return -1;
    }
}

}  // namespace

LibraryBoard::LibraryBoard(std::string library) : library_(std::move(library)) {}

LibraryBoard::~LibraryBoard() {
    // The handle is null if no board call was made or the load failed.
    if (handle_ != nullptr) {
        ::dlclose(handle_);
    }
}

const LibraryBoard::Api& LibraryBoard::Library() {
    // Concurrent first calls load the library once. A failure is stored instead of thrown here,
    // because an exception would leave the flag unset and repeat the load; as it is, later calls
    // throw the same text.
    std::call_once(loaded_, [this] {
        // RTLD_NOW makes unresolved functions fail here and not in the middle of a later call.
        handle_ = ::dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            error_ = "wiringpi: " + std::string(::dlerror());
            return;
        }
        auto find = [this](auto& function, const char* name) {
            void* symbol = ::dlsym(handle_, name);
            // The first missing name is the one reported; later misses do not replace it.
            if (symbol == nullptr && error_.empty()) {
                error_ = "wiringpi: " + library_ + " has no " + name;
            }
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
        };
        find(api_.setup, "wiringPiSetup");
        find(api_.pinMode, "pinMode");
        find(api_.digitalRead, "digitalRead");
        find(api_.delay, "delay");
        find(api_.spiSetup, "wiringPiSPISetup");
        find(api_.spiDataRW, "wiringPiSPIDataRW");
    });
    if (!error_.empty()) {
        throw board::Failure(error_);
    }
    return api_;
}

int LibraryBoard::Setup() { return Library().setup(); }

void LibraryBoard::PinMode(int pin, int mode) { Library().pinMode(pin, mode); }

int LibraryBoard::DigitalRead(int pin) { return Library().digitalRead(pin); }

void LibraryBoard::Delay(unsigned int milliseconds) { Library().delay(milliseconds); }

int LibraryBoard::SpiSetup(int channel, int speed) { return Library().spiSetup(channel, speed); }

int LibraryBoard::SpiDataRW(int channel, std::uint8_t* data, int length) {
    return Library().spiDataRW(channel, data, length);
}

std::string LibraryBoard::PinSource(int pin) const {
    int gpio = GpioOfPin(pin);
    return "wiringPi pin " + std::to_string(pin) +
           (gpio >= 0 ? " (BCM GPIO " + std::to_string(gpio) + ")" : std::string());
}

std::string LibraryBoard::SpiSource(int channel) const {
    return "/dev/spidev0." + std::to_string(channel) + " through " + library_;
}

}  // namespace wiringpi
