// The live line of a stored message on standard output.
#pragma once

#include <string>

#include "common/DeviceNames.h"
#include "store/MessageStore.h"

namespace quorvel::server {

// "TIME DEVICE chN KIND VALUE\n", e.g.
// "2024-03-05T13:07:09.123456Z 192.168.1.20 ch2 reading Potentiometer 666 (raw counts)\n".
std::string LiveLine(const MessageRow& row, const DeviceNames& names);

}  // namespace quorvel::server
