// An in-process board for the unit tests: scripted pin levels, virtual time,
// the same SPI peripheral as the simulated board, and a timeline of calls.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board/Board.h"
#include "sim/Peripheral.h"

namespace testsupport {

// Thrown by the board to leave a channel loop, which never returns by itself.
struct StopLoop {};

// Fixed readings for the peripheral.
class FixedSensors : public sim::SensorSource {
  public:
    std::uint16_t potentiometer = 0;
    std::uint16_t thermometer = 0;
    std::uint16_t Potentiometer() override { return potentiometer; }
    std::uint16_t Thermometer() override { return thermometer; }
};

class ScriptedBoard : public board::Board {
  public:
    ScriptedBoard() : swap_(*this) {}

    // Levels that successive reads of a pin return; 0 once the script is used up.
    void ScriptPin(int pin, std::vector<int> levels);
    // The call that would be number count + 1 of this kind throws StopLoop.
    // Kinds: "digitalRead 1", "digitalRead 4", "delay", "spi".
    void StopAfter(const std::string& kind, int count);
    // Called before every board call is recorded, so a test can put what the
    // program wrote in the meantime into the timeline.
    void OnCall(std::function<void()> observer) { observer_ = std::move(observer); }
    void Record(const std::string& event) { timeline_.push_back(event); }
    // Answers SPI transfers with this instead of the sensor peripheral.
    void RespondWith(std::function<std::uint8_t(std::uint8_t)> responder) {
        responder_ = std::move(responder);
    }

    const std::vector<std::string>& Timeline() const { return timeline_; }
    // Every byte sent to the peripheral, in order.
    const std::vector<std::uint8_t>& SpiSent() const { return spiSent_; }
    unsigned long VirtualMs() const { return virtualMs_; }

    FixedSensors sensors;

    int Setup() override;
    void PinMode(int pin, int mode) override;
    int DigitalRead(int pin) override;
    void Delay(unsigned int milliseconds) override;
    int SpiSetup(int channel, int speed) override;
    int SpiDataRW(int channel, std::uint8_t* data, int length) override;

  private:
    void Call(const std::string& kind, const std::string& event);

    board::ScopedBoard swap_;
    sim::Peripheral peripheral_{sensors};
    std::map<int, std::deque<int>> pins_;
    std::map<std::string, int> limits_;
    std::map<std::string, int> counts_;
    std::function<void()> observer_;
    std::function<std::uint8_t(std::uint8_t)> responder_;
    std::vector<std::string> timeline_;
    std::vector<std::uint8_t> spiSent_;
    unsigned long virtualMs_ = 0;
};

// Takes over std::cout for its lifetime.
class CoutCapture {
  public:
    CoutCapture();
    ~CoutCapture();
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;
    // What was written since the last call.
    std::string Take();
    // Gives std::cout back early, as in a child that must write to its pipe.
    void Restore();

  private:
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

}  // namespace testsupport
