// The board that forwards to the real wiringPi library, loaded at its first
// call: here a stand-in library in its place.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "wiringpi/LibraryBoard.h"

namespace {

std::string StandInCalls() {
    void* handle = ::dlopen(QUORVEL_STAND_IN_WIRINGPI, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return "(not loaded)";
    }
    auto calls = reinterpret_cast<const char* (*)()>(::dlsym(handle, "StandInCalls"));
    std::string text = calls();
    ::dlclose(handle);
    return text;
}

TEST(LibraryBoardTest, ForwardsEveryCallToTheLibraryLoadedAtTheFirst) {
    wiringpi::LibraryBoard board(QUORVEL_STAND_IN_WIRINGPI);
    EXPECT_EQ(StandInCalls(), "(not loaded)");
    EXPECT_EQ(board.Setup(), 0);
    board.PinMode(1, 0);
    EXPECT_EQ(board.DigitalRead(1), 0);
    EXPECT_EQ(board.DigitalRead(4), 1);
    board.Delay(3);
    EXPECT_EQ(board.SpiSetup(0, 500000), 7);
    unsigned char data[2] = {0x16, 0x41};
    EXPECT_EQ(board.SpiDataRW(0, data, 2), 2);
    EXPECT_EQ(data[0], 0x17);
    EXPECT_EQ(data[1], 0x42);
    EXPECT_EQ(StandInCalls(),
              "wiringPiSetup;pinMode 1 0;digitalRead 1;digitalRead 4;delay 3;"
              "wiringPiSPISetup 0 500000;wiringPiSPIDataRW 0 2;");
    EXPECT_EQ(board.PinSource(1), "wiringPi pin 1 (BCM GPIO 18)");
    EXPECT_EQ(board.PinSource(4), "wiringPi pin 4 (BCM GPIO 23)");
}

TEST(LibraryBoardTest, ALibraryThatCannotServeIsTheFirstCallsFailure) {
    const struct {
        std::string library;
        std::string report;
    } cases[] = {
        {"/nonexistent/libwiringPi.so",
         "wiringpi: /nonexistent/libwiringPi.so: cannot open shared object file: No such file or "
         "directory"},
        {"libm.so.6", "wiringpi: libm.so.6 has no wiringPiSetup"},
    };
    for (const auto& test : cases) {
        wiringpi::LibraryBoard board(test.library);
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                board.Setup();
                ADD_FAILURE() << test.library << " served";
            } catch (const board::Failure& failure) {
                EXPECT_EQ(failure.what(), test.report);
            }
        }
    }
}

}  // namespace
