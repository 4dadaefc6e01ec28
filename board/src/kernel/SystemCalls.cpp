/*
 * Fills a table of callables that forward to the POSIX open, ioctl, close and directory functions,
 * so that code holding the table reaches the kernel through it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>

#include "kernel/Calls.h"

namespace kernel {

Calls SystemCalls() {
    Calls calls;
    calls.open = [](const std::string& path, int flags) { return ::open(path.c_str(), flags); };
    calls.ioctl = [](int fd, unsigned long request, void* argument) {
        return ::ioctl(fd, request, argument);
    };
    calls.close = [](int fd) { return ::close(fd); };
    calls.list = [](const std::string& directory) -> std::optional<std::vector<std::string>> {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
        // A directory that cannot be opened gives nullopt, which a caller can tell from an empty
        // list.
        if (!dir) {
            return std::nullopt;
        }
        std::vector<std::string> names;
        // Entries keep the order readdir gives them, "." and ".." included.
        while (const dirent* entry = ::readdir(dir.get())) {
            names.emplace_back(entry->d_name);
        }
        return names;
    };
    return calls;
}

}  // namespace kernel
