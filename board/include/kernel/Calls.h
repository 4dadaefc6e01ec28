// Every way the kernel board reaches the kernel. The board takes them as a
// value, so a test can answer in the kernel's place.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kernel {

struct Calls {
    // open(2): a descriptor, or -1 with errno set.
    std::function<int(const std::string& path, int flags)> open;
    // ioctl(2) with a pointer argument: its result, -1 with errno set on failure.
    std::function<int(int fd, unsigned long request, void* argument)> ioctl;
    // close(2).
    std::function<int(int fd)> close;
    // The entry names of a directory, or nothing with errno set.
    std::function<std::optional<std::vector<std::string>>(const std::string& directory)> list;
};

// The calls of the running system.
Calls SystemCalls();

}  // namespace kernel
