// The wiringPi SPI calls that Quorvel makes, declared for the simulated board.
#ifndef QUORVEL_SIM_WIRINGPISPI_H
#define QUORVEL_SIM_WIRINGPISPI_H

#ifdef __cplusplus
extern "C" {
#endif

int wiringPiSPISetup(int channel, int speed);
int wiringPiSPIDataRW(int channel, unsigned char* data, int len);

#ifdef __cplusplus
}
#endif

#endif
