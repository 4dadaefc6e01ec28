// Quorvel: SPI exchange and sensor sampling loop (channel 2).
#include "Quorvel.h"

#include <wiringPiSPI.h>

#include <time.h>

#include <iostream>
#include <sstream>

namespace {

const int kSpiChannel = 0;
const int kSpiSpeed = 500000;

// Base-16 text formed apart from the shared console stream.
std::string HexText(unsigned char uchValue) {
    std::ostringstream strStream;
    strStream << std::hex << static_cast<unsigned>(uchValue);
    return strStream.str();
}

int ReadSensor(unsigned char uchUpperCmd, unsigned char uchLowerCmd) {
    unsigned char uchUpperByte = 0;
    unsigned char uchLowerByte = 0;
    SpiDataRW(uchUpperCmd, uchUpperByte, "UB = ");
    SpiDataRW(uchLowerCmd, uchLowerByte, "LB = ");
    return uchUpperByte * 256 + uchLowerByte;
}

}  // namespace

void SpiDataRW(unsigned char uchData, unsigned char& uchULByte, std::string str8UL) {
    // The first transfer carries the command; the second clocks out the answer,
    // sending back whatever the first one received.
    for (int iCount = 0; iCount < 2; ++iCount) {
        wiringPiSPIDataRW(kSpiChannel, &uchData, 1);
    }
    std::cout << str8UL << HexText(uchData) << "\t\t\t";
    uchULByte = uchData;
}

void SpiMaster(int iFileDes) {
    wiringPiSPISetup(kSpiChannel, kSpiSpeed);
    timespec stTimeNano;
    stTimeNano.tv_sec = 0;
    stTimeNano.tv_nsec = 200000000;

    for (;;) {
        int iVal = ReadSensor(0x16, 0x08);
        std::cout << "Dec Val Potentiometer = " << iVal << std::endl;
        SendPoTh(iFileDes, iVal, "Potentiometer");

        iVal = ReadSensor(0x0D, 0x23);
        std::cout << "Dec Val Thermometer = " << iVal << std::endl;
        SendPoTh(iFileDes, iVal, "Thermometer");

        std::cout << std::endl;
        // Relative pause; an interrupted one simply ends early.
        clock_nanosleep(CLOCK_REALTIME, 0, &stTimeNano, nullptr);
    }
}
