// The wiringPi calls that Quorvel makes, declared for the simulated board.
// On a Raspberry Pi the real library's header takes the place of this one.
#ifndef QUORVEL_SIM_WIRINGPI_H
#define QUORVEL_SIM_WIRINGPI_H

#define INPUT 0
#define LOW 0
#define HIGH 1

#ifdef __cplusplus
extern "C" {
#endif

int wiringPiSetup(void);
void pinMode(int pin, int mode);
int digitalRead(int pin);
void delay(unsigned int howLong);

#ifdef __cplusplus
}
#endif

#endif
