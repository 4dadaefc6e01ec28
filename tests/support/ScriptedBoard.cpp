#include "ScriptedBoard.h"

#include <cstdio>
#include <iostream>

namespace testsupport {

void ScriptedBoard::ScriptPin(int pin, std::vector<int> levels) {
    pins_[pin] = std::deque<int>(levels.begin(), levels.end());
}

void ScriptedBoard::StopAfter(const std::string& kind, int count) { limits_[kind] = count; }

void ScriptedBoard::Call(const std::string& kind, const std::string& event) {
    if (observer_) {
        observer_();
    }
    auto limit = limits_.find(kind);
    if (limit != limits_.end() && counts_[kind] >= limit->second) {
        throw StopLoop{};
    }
    ++counts_[kind];
    timeline_.push_back(event);
}

int ScriptedBoard::Setup() {
    Call("setup", "wiringPiSetup");
    return 0;
}

void ScriptedBoard::PinMode(int pin, int mode) {
    Call("pinMode", "pinMode " + std::to_string(pin) + " " + std::to_string(mode));
}

int ScriptedBoard::DigitalRead(int pin) {
    std::string kind = "digitalRead " + std::to_string(pin);
    Call(kind, kind);
    std::deque<int>& levels = pins_[pin];
    if (levels.empty()) {
        return 0;
    }
    int level = levels.front();
    levels.pop_front();
    return level;
}

void ScriptedBoard::Delay(unsigned int milliseconds) {
    Call("delay", "delay " + std::to_string(milliseconds));
    virtualMs_ += milliseconds;
}

int ScriptedBoard::SpiSetup(int channel, int speed) {
    Call("spiSetup", "wiringPiSPISetup " + std::to_string(channel) + " " + std::to_string(speed));
    return 0;
}

int ScriptedBoard::SpiDataRW(int /*channel*/, std::uint8_t* data, int length) {
    for (int i = 0; i < length; ++i) {
        char event[16];
        std::snprintf(event, sizeof(event), "spi %02x", data[i]);
        Call("spi", event);
        spiSent_.push_back(data[i]);
        data[i] = responder_ ? responder_(data[i]) : peripheral_.Transfer(data[i]);
    }
    return length;
}

CoutCapture::CoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}

CoutCapture::~CoutCapture() { Restore(); }

void CoutCapture::Restore() { std::cout.rdbuf(previous_); }

std::string CoutCapture::Take() {
    std::string text = buffer_.str();
    buffer_.str({});
    return text;
}

}  // namespace testsupport
