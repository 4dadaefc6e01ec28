// The board on the kernel's GPIO character device and spidev, against a fake
// kernel: every request it makes, and every failure's report.
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Child.h"
#include "FakeKernel.h"
#include "Quorvel.h"
#include "ScriptedBoard.h"
#include "kernel/KernelBoard.h"
#include "sim/Peripheral.h"

#include <wiringPi.h>
#include <wiringPiSPI.h>

namespace {

using namespace testsupport;
using Bytes = std::vector<std::uint8_t>;

// A Raspberry Pi 4: the SoC's 58 lines on gpiochip0, the firmware's expander on gpiochip1.
void Pi4(FakeKernel& kernel) {
    kernel.chips["/dev/gpiochip0"].lines = GpioLines(58);
    kernel.chips["/dev/gpiochip1"].lines = OtherLines(8);
}

// What the board failed with, or "" when it did not.
std::string FailureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const board::Failure& failure) {
        return failure.what();
    }
    return "";
}

struct LayoutCase {
    const char* what;
    std::function<void(FakeKernel&)> chips;
    std::vector<std::string> opened;  // in order, with the flags
    std::vector<FakeKernel::LineRequest> requests;
    std::string raise;  // PinSource of pin 1 and pin 4 afterwards
    std::string lower;
};

TEST(KernelBoardTest, FindsTheButtonLinesByNameAndRequestsThemAsPlainInputs) {
    const std::string ro = " O_RDONLY|O_CLOEXEC";
    const std::uint64_t input = GPIO_V2_LINE_FLAG_INPUT;
    const LayoutCase cases[] = {
        {"Pi 4: the SoC's chip comes first",
         Pi4,
         {"/dev/gpiochip0" + ro, "/dev/gpiochip0" + ro},
         {{"/dev/gpiochip0", {18, 23}, input, "quorvel", 0}},
         "/dev/gpiochip0 line 18 (GPIO18)",
         "/dev/gpiochip0 line 23 (GPIO23)"},
        {"Pi 5: the RP1's chip after others, numbered past 9",
         [](FakeKernel& kernel) {
             kernel.chips["/dev/gpiochip2"].lines = OtherLines(32);
             kernel.chips["/dev/gpiochip10"].lines = GpioLines(54);
             kernel.chips["/dev/gpiochip3"].lines = OtherLines(4);
         },
         {"/dev/gpiochip2" + ro, "/dev/gpiochip3" + ro, "/dev/gpiochip10" + ro,
          "/dev/gpiochip10" + ro},
         {{"/dev/gpiochip10", {18, 23}, input, "quorvel", 0}},
         "/dev/gpiochip10 line 18 (GPIO18)",
         "/dev/gpiochip10 line 23 (GPIO23)"},
        {"two chips with the names: the lower number wins, the next is never opened",
         [](FakeKernel& kernel) {
             kernel.chips["/dev/gpiochip11"].lines = GpioLines(28);
             kernel.chips["/dev/gpiochip4"].lines = GpioLines(28);
         },
         {"/dev/gpiochip4" + ro, "/dev/gpiochip4" + ro},
         {{"/dev/gpiochip4", {18, 23}, input, "quorvel", 0}},
         "/dev/gpiochip4 line 18 (GPIO18)",
         "/dev/gpiochip4 line 23 (GPIO23)"},
        {"lines on two chips: one request on each",
         [](FakeKernel& kernel) {
             kernel.chips["/dev/gpiochip0"].lines = OtherLines(30);
             kernel.chips["/dev/gpiochip0"].lines[5].name = "GPIO23";
             kernel.chips["/dev/gpiochip1"].lines = OtherLines(3);
             kernel.chips["/dev/gpiochip1"].lines[2].name = "GPIO18";
         },
         {"/dev/gpiochip0" + ro, "/dev/gpiochip1" + ro, "/dev/gpiochip0" + ro,
          "/dev/gpiochip1" + ro},
         {{"/dev/gpiochip0", {5}, input, "quorvel", 0},
          {"/dev/gpiochip1", {2}, input, "quorvel", 0}},
         "/dev/gpiochip1 line 2 (GPIO18)",
         "/dev/gpiochip0 line 5 (GPIO23)"},
    };
    for (const LayoutCase& test : cases) {
        SCOPED_TRACE(test.what);
        FakeKernel kernel;
        test.chips(kernel);
        kernel::KernelBoard board(kernel.Calls());
        ASSERT_EQ(FailureOf([&] { EXPECT_EQ(board.Setup(), 0); }), "");
        EXPECT_EQ(kernel.opened, test.opened);
        ASSERT_EQ(kernel.lineRequests.size(), test.requests.size());
        for (std::size_t i = 0; i < test.requests.size(); ++i) {
            EXPECT_EQ(kernel.lineRequests[i].chip, test.requests[i].chip);
            EXPECT_EQ(kernel.lineRequests[i].offsets, test.requests[i].offsets);
            // Input and nothing else: no bias, no edge, no active-low.
            EXPECT_EQ(kernel.lineRequests[i].flags, test.requests[i].flags);
            EXPECT_EQ(kernel.lineRequests[i].consumer, "quorvel");
            EXPECT_EQ(kernel.lineRequests[i].attributes, 0u);
        }
        // Only the line requests stay open; every chip is closed again.
        EXPECT_EQ(kernel.open.size(), test.requests.size());
        EXPECT_EQ(board.PinSource(1), test.raise);
        EXPECT_EQ(board.PinSource(4), test.lower);
        EXPECT_EQ(kernel.unexpected, std::vector<std::string>{});
    }
}

TEST(KernelBoardTest, ReadsEachPinsOwnLineAndSetsUpOnlyOnce) {
    FakeKernel kernel;
    Pi4(kernel);
    kernel::KernelBoard board(kernel.Calls());
    board.Setup();
    board.Setup();
    board.PinMode(1, INPUT);
    board.PinMode(4, INPUT);
    EXPECT_EQ(kernel.lineRequests.size(), 1u);
    std::vector<FakeLine>& lines = kernel.chips["/dev/gpiochip0"].lines;
    const struct { int raise, lower; } levels[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (const auto& level : levels) {
        lines[18].level = level.raise;
        lines[23].level = level.lower;
        lines[17].level = lines[19].level = lines[22].level = lines[24].level = 1;
        EXPECT_EQ(board.DigitalRead(1), level.raise);
        EXPECT_EQ(board.DigitalRead(4), level.lower);
    }
    EXPECT_EQ(kernel.valueReads, 8);
    EXPECT_EQ(kernel.unexpected, std::vector<std::string>{});
}

TEST(KernelBoardTest, SetsUpSpidevInModeZeroWithEightBitsAndTheSpeed) {
    const struct {
        int channel;
        int speed;
        std::string device;
    } cases[] = {{0, 500000, "/dev/spidev0.0"}, {1, 1000000, "/dev/spidev0.1"}};
    for (const auto& test : cases) {
        FakeKernel kernel;
        kernel::KernelBoard board(kernel.Calls());
        EXPECT_GE(board.SpiSetup(test.channel, test.speed), 0);
        EXPECT_EQ(kernel.opened, std::vector<std::string>{test.device + " O_RDWR|O_CLOEXEC"});
        EXPECT_EQ(
            kernel.spiSettings,
            (std::vector<std::string>{"mode 0", "bits 8", "speed " + std::to_string(test.speed)}));
        EXPECT_EQ(board.SpiSource(test.channel),
                  test.device + ", mode 0, 8 bits per word, " + std::to_string(test.speed) + " Hz");
        EXPECT_TRUE(kernel.transfers.empty());
        EXPECT_EQ(kernel.open.size(), 1u);
    }
}

TEST(KernelBoardTest, EachTransferIsOneFullDuplexMessageInPlace) {
    FakeKernel kernel;
    kernel::KernelBoard board(kernel.Calls());
    board.SpiSetup(0, 500000);
    for (Bytes data : {Bytes{0x16}, Bytes{0x01, 0x80, 0xFF}}) {
        kernel.transfers.clear();
        Bytes sent = data;
        EXPECT_EQ(board.SpiDataRW(0, data.data(), static_cast<int>(data.size())),
                  static_cast<int>(data.size()));
        ASSERT_EQ(kernel.transfers.size(), 1u);
        const FakeKernel::Transfer& transfer = kernel.transfers[0];
        EXPECT_EQ(transfer.device, "/dev/spidev0.0");
        EXPECT_EQ(transfer.tx, reinterpret_cast<std::uintptr_t>(data.data()));
        EXPECT_EQ(transfer.rx, transfer.tx);
        EXPECT_EQ(transfer.length, data.size());
        EXPECT_EQ(transfer.speed, 500000u);
        EXPECT_EQ(transfer.bits, 8);
        EXPECT_EQ(transfer.sent, sent);
        for (std::size_t i = 0; i < data.size(); ++i) {
            EXPECT_EQ(data[i], static_cast<std::uint8_t>(~sent[i]));
        }
    }
    std::uint8_t untouched = 0x5A;
    kernel.transfers.clear();
    EXPECT_EQ(board.SpiDataRW(0, &untouched, 0), 0);
    EXPECT_TRUE(kernel.transfers.empty());
    EXPECT_EQ(untouched, 0x5A);
}

// The program's own exchange, on this board, with the peripheral of the
// simulated board behind spidev.
TEST(KernelBoardTest, TheProgramsExchangeGetsThePeripheralsAnswer) {
    FixedSensors sensors;
    sensors.potentiometer = 666;
    sim::Peripheral peripheral(sensors);
    FakeKernel kernel;
    kernel.peripheral = [&](std::uint8_t byte) { return peripheral.Transfer(byte); };
    kernel::KernelBoard board(kernel.Calls());
    board::ScopedBoard swap(board);
    wiringPiSPISetup(0, 500000);
    CoutCapture console;
    unsigned char uchUpper = 0;
    unsigned char uchLower = 0;
    SpiDataRW(0x16, uchUpper, "UB = ");
    SpiDataRW(0x08, uchLower, "LB = ");
    EXPECT_EQ(uchUpper * 256 + uchLower, 666);
    EXPECT_EQ(console.Take(), "UB = 2\t\t\tLB = 9a\t\t\t");
    // Each second transfer sends back what the first one received.
    ASSERT_EQ(kernel.transfers.size(), 4u);
    const Bytes sent[] = {{0x16}, {0x00}, {0x08}, {0x00}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(kernel.transfers[i].sent, sent[i]) << "transfer " << i;
        EXPECT_EQ(kernel.transfers[i].length, 1u);
    }
}

struct FailureCase {
    const char* what;
    std::function<void(FakeKernel&)> arrange;
    std::function<void(kernel::KernelBoard&)> act;
    std::string report;
};

void SetUpPins(kernel::KernelBoard& board) { board.Setup(); }

TEST(KernelBoardTest, EveryFailureIsOneLineNamingTheDeviceAndTheReason) {
    const FailureCase cases[] = {
        {"no chip at all", [](FakeKernel&) {}, SetUpPins,
         "gpio: no GPIO chip (/dev/gpiochip*): No such file or directory"},
        {"/dev unreadable", [](FakeKernel& kernel) { kernel.listError = EACCES; }, SetUpPins,
         "gpio: /dev: Permission denied"},
        {"chips without the lines",
         [](FakeKernel& kernel) {
             kernel.chips["/dev/gpiochip0"].lines = OtherLines(16);
             kernel.chips["/dev/gpiochip1"].lines = OtherLines(8);
         },
         SetUpPins,
         "gpio: no GPIO chip has the lines GPIO18 and GPIO23 (looked at /dev/gpiochip0, "
         "/dev/gpiochip1)"},
        {"one line missing",
         [](FakeKernel& kernel) { kernel.chips["/dev/gpiochip0"].lines = GpioLines(20); },
         SetUpPins, "gpio: no GPIO chip has the line GPIO23 (looked at /dev/gpiochip0)"},
        {"chip not readable",
         [](FakeKernel& kernel) {
             Pi4(kernel);
             kernel.chips["/dev/gpiochip0"].openError = EACCES;
         },
         SetUpPins, "gpio: /dev/gpiochip0: Permission denied (the user must be in the group gpio)"},
        {"line held by another program",
         [](FakeKernel& kernel) {
             Pi4(kernel);
             kernel.chips["/dev/gpiochip0"].lines[23].consumer = "gpiomon";
         },
         SetUpPins,
         "gpio: /dev/gpiochip0 line 23 (GPIO23): Device or resource busy (held by another "
         "program: 'gpiomon')"},
        {"lines taken after they were looked at",
         [](FakeKernel& kernel) {
             Pi4(kernel);
             kernel.chips["/dev/gpiochip0"].requestError = EBUSY;
         },
         SetUpPins,
         "gpio: /dev/gpiochip0 line 18 (GPIO18), /dev/gpiochip0 line 23 (GPIO23): Device or "
         "resource busy (held by another program)"},
        {"line request refused",
         [](FakeKernel& kernel) {
             Pi4(kernel);
             kernel.chips["/dev/gpiochip0"].requestError = EIO;
         },
         SetUpPins,
         "gpio: /dev/gpiochip0 line 18 (GPIO18), /dev/gpiochip0 line 23 (GPIO23): Input/output "
         "error"},
        {"level not readable",
         [](FakeKernel& kernel) {
             Pi4(kernel);
             kernel.chips["/dev/gpiochip0"].valuesError = EIO;
         },
         [](kernel::KernelBoard& board) {
             board.Setup();
             board.DigitalRead(4);
         },
         "gpio: /dev/gpiochip0 line 23 (GPIO23): Input/output error"},
        {"read before set-up", Pi4, [](kernel::KernelBoard& board) { board.DigitalRead(1); },
         "digitalRead: wiringPi pin 1 before wiringPiSetup"},
        {"read of another pin", Pi4,
         [](kernel::KernelBoard& board) {
             board.Setup();
             board.DigitalRead(2);
         },
         "digitalRead: wiringPi pin 2 is not set up (this board has the pins 1 and 4)"},
        {"pin as an output", Pi4,
         [](kernel::KernelBoard& board) {
             board.Setup();
             board.PinMode(1, 1);
         },
         "pinMode: wiringPi pin 1 can only be an input, not mode 1"},
        {"no spidev", [](FakeKernel& kernel) { kernel.spiDevices.erase("/dev/spidev0.0"); },
         [](kernel::KernelBoard& board) { board.SpiSetup(0, 500000); },
         "spi: /dev/spidev0.0: No such file or directory (SPI must be enabled: dtparam=spi=on in "
         "/boot/firmware/config.txt, then reboot)"},
        {"spidev not readable",
         [](FakeKernel& kernel) { kernel.spiDevices["/dev/spidev0.0"] = EACCES; },
         [](kernel::KernelBoard& board) { board.SpiSetup(0, 500000); },
         "spi: /dev/spidev0.0: Permission denied (the user must be in the group spi)"},
        {"mode refused",
         [](FakeKernel& kernel) { kernel.spiSettingErrors[SPI_IOC_WR_MODE] = EINVAL; },
         [](kernel::KernelBoard& board) { board.SpiSetup(0, 500000); },
         "spi: /dev/spidev0.0: cannot set mode 0: Invalid argument"},
        {"word size refused",
         [](FakeKernel& kernel) { kernel.spiSettingErrors[SPI_IOC_WR_BITS_PER_WORD] = EINVAL; },
         [](kernel::KernelBoard& board) { board.SpiSetup(0, 500000); },
         "spi: /dev/spidev0.0: cannot set 8 bits per word: Invalid argument"},
        {"speed refused",
         [](FakeKernel& kernel) { kernel.spiSettingErrors[SPI_IOC_WR_MAX_SPEED_HZ] = EINVAL; },
         [](kernel::KernelBoard& board) { board.SpiSetup(0, 500000); },
         "spi: /dev/spidev0.0: cannot set 500000 Hz: Invalid argument"},
        {"no such SPI channel", [](FakeKernel&) {},
         [](kernel::KernelBoard& board) { board.SpiSetup(2, 500000); },
         "wiringPiSPISetup: no SPI channel 2 (this board has the channels 0 and 1)"},
        {"transfer before set-up", [](FakeKernel&) {},
         [](kernel::KernelBoard& board) {
             std::uint8_t byte = 0x16;
             board.SpiDataRW(0, &byte, 1);
         },
         "wiringPiSPIDataRW: SPI channel 0 before wiringPiSPISetup"},
        {"transfer on a channel not set up", [](FakeKernel&) {},
         [](kernel::KernelBoard& board) {
             board.SpiSetup(0, 500000);
             std::uint8_t byte = 0x16;
             board.SpiDataRW(1, &byte, 1);
         },
         "wiringPiSPIDataRW: SPI channel 1 before wiringPiSPISetup"},
        {"transfer fails", [](FakeKernel& kernel) { kernel.transferError = EIO; },
         [](kernel::KernelBoard& board) {
             board.SpiSetup(0, 500000);
             std::uint8_t byte = 0x16;
             board.SpiDataRW(0, &byte, 1);
         },
         "spi: /dev/spidev0.0: transfer of 1 byte: Input/output error"},
    };
    for (const FailureCase& test : cases) {
        SCOPED_TRACE(test.what);
        FakeKernel kernel;
        test.arrange(kernel);
        {
            kernel::KernelBoard board(kernel.Calls());
            EXPECT_EQ(FailureOf([&] { test.act(board); }), test.report);
            if (kernel.valueReads == 0 && kernel.transfers.empty()) {
                // A failed set-up leaves nothing open behind it.
                EXPECT_LE(kernel.open.size(), 1u);
            }
        }
        EXPECT_EQ(kernel.open, (std::map<int, std::string>{}));
        EXPECT_EQ(kernel.unexpected, std::vector<std::string>{});
    }
}

TEST(KernelBoardTest, NothingReadsALineOrAnAnswerThatWasNotSetUp) {
    FakeKernel kernel;
    Pi4(kernel);
    kernel::KernelBoard board(kernel.Calls());
    std::uint8_t byte = 0x16;
    FailureOf([&] { board.DigitalRead(1); });
    FailureOf([&] { board.SpiDataRW(0, &byte, 1); });
    board.Setup();
    FailureOf([&] { board.DigitalRead(0); });
    FailureOf([&] { board.SpiDataRW(1, &byte, 1); });
    EXPECT_EQ(kernel.valueReads, 0);
    EXPECT_TRUE(kernel.transfers.empty());
    EXPECT_EQ(byte, 0x16);
}

// Through the program's wiringPi calls a failure is its report and status 1.
TEST(KernelBoardTest, AFailedCallEndsTheProgramWithItsReport) {
    const struct {
        std::function<void()> call;
        std::string report;
    } cases[] = {
        {[] { wiringPiSetup(); },
         "gpio: no GPIO chip (/dev/gpiochip*): No such file or directory\n"},
        {[] {
             unsigned char uchByte = 0;
             SpiDataRW(0x16, uchByte, "UB = ");
         },
         "wiringPiSPIDataRW: SPI channel 0 before wiringPiSPISetup\n"},
    };
    for (const auto& test : cases) {
        ChildResult result = RunInChild([&] {
            FakeKernel kernel;
            kernel::KernelBoard board(kernel.Calls());
            board::ScopedBoard swap(board);
            test.call();
        });
        EXPECT_TRUE(result.ending.exited && result.ending.code == 1) << Describe(result.ending);
        EXPECT_EQ(result.err, test.report);
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
