// The simulated board that people and end-to-end tests drive through files.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "board/Board.h"
#include "sim/Peripheral.h"
#include "sim/SensorModel.h"
#include "sim/WatchedFolder.h"

namespace sim {

// With a directory:
//   pin<N>                  "1" holds input N high, anything else or no file low
//   potentiometer, thermometer  the 16-bit reading in decimal; else the model
//   spi.log, board.log      when they exist, each transfer or set-up call
//                           appends a line as it happens
// Each call sees the folder as it is then; a file is read again only when it
// has changed (see WatchedFolder).
// Without one, no button is ever pressed and the model answers.
class FileBoard : public board::Board {
  public:
    explicit FileBoard(std::optional<std::filesystem::path> directory);

    FileBoard(const FileBoard&) = delete;
    FileBoard& operator=(const FileBoard&) = delete;

    // The directory that QUORVEL_SIM_DIR names, if it is set and not empty.
    static std::optional<std::filesystem::path> DirectoryFromEnvironment();

    int Setup() override;
    void PinMode(int pin, int mode) override;
    int DigitalRead(int pin) override;
    void Delay(unsigned int milliseconds) override;
    int SpiSetup(int channel, int speed) override;
    int SpiDataRW(int channel, std::uint8_t* data, int length) override;

    std::string Name() const override { return "sim"; }
    std::string PinSource(int pin) const override;
    std::string SpiSource(int channel) const override;

  private:
    class Sensors : public SensorSource {
      public:
        explicit Sensors(const FileBoard& board) : board_(board) {}
        std::uint16_t Potentiometer() override;
        std::uint16_t Thermometer() override;

      private:
        const FileBoard& board_;
        SensorModel model_;
    };

    std::optional<std::string> ReadFile(const std::string& name) const;
    void AppendLine(const std::string& name, const std::string& line) const;

    std::optional<std::filesystem::path> directory_;
    std::unique_ptr<WatchedFolder> folder_;
    Sensors sensors_{*this};
    Peripheral peripheral_{sensors_};
    std::mutex spiMutex_;
};

// "1" with an optional trailing newline is high; everything else is low.
bool IsHighLevel(const std::string& text);

// A decimal reading from 0 to 65535 with optional blanks around it.
std::optional<std::uint16_t> ParseReading(const std::string& text);

}  // namespace sim
