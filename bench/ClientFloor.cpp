// The client's floor: the program itself (its own main and units) on a board
// whose calls do nothing. Buttons never pressed, SPI answers left as sent,
// pauses as long as the simulated board's. What the client costs here is what
// any board adds nothing to; client_cost sets the simulated board against it.
#include <chrono>
#include <thread>

#include "board/Board.h"

namespace {

class NothingBoard : public board::Board {
  public:
    int Setup() override { return 0; }
    void PinMode(int, int) override {}
    int DigitalRead(int) override { return 0; }
    void Delay(unsigned int milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
    int SpiSetup(int, int) override { return 0; }
    int SpiDataRW(int, std::uint8_t*, int length) override { return length; }
    std::string Name() const override { return "nothing"; }
};

NothingBoard nothing;
// In place before main runs, for the whole life of the process.
board::ScopedBoard inPlace(nothing);

}  // namespace
