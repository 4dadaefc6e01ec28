// The data server address that main would set; the tests point it where they need.
#include "Quorvel.h"

char* gpchServerIP = nullptr;
char* gpchServerPort = nullptr;
