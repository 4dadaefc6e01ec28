// A network namespace of the test's own, for faults that need root on the
// network (dropped frames): nothing done in it reaches the machine's network.
#pragma once

#include <string>

namespace testsupport {

// Moves the calling thread into a new network namespace with its loopback up;
// threads and processes it starts afterwards share it. Gives the reason it
// could not, or nothing.
std::string EnterOwnNetworkNamespace();

}  // namespace testsupport
