// Quorvel: program entry.
#include "Quorvel.h"

#include <wiringPi.h>

#include <stdlib.h>
#include <unistd.h>

char* gpchServerIP = nullptr;
char* gpchServerPort = nullptr;

int main(int argc, char* argv[]) {
    // Without both texts every channel would connect to nothing.
    if (argc < 3) {
        Die("usage: Quorvel HOST PORT\n");
    }
    gpchServerIP = argv[1];
    gpchServerPort = argv[2];

    wiringPiSetup();
    pinMode(1, INPUT);  // raise button
    pinMode(4, INPUT);  // lower button

    PoolThread(3);
    exit(0);
}
