#include "sim/WatchedFolder.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace sim {
namespace {

// What can change a file of the folder, or the folder itself.
constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                   IN_MOVE_SELF;
constexpr std::uint32_t kWatchGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

// How long a file that was missing counts as missing without a watch.
constexpr std::chrono::seconds kMissingFor(1);

}  // namespace

WatchedFolder::WatchedFolder(std::string directory) : directory_(std::move(directory)) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ >= 0 && ::inotify_add_watch(inotify_, directory_.c_str(), kChanges) < 0) {
        StopWatching();
    }
}

WatchedFolder::~WatchedFolder() { StopWatching(); }

bool WatchedFolder::Watching() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inotify_ >= 0;
}

std::optional<std::string> WatchedFolder::Read(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    TakeChanges();
    Entry& entry = EntryFor(name);
    if (!Fresh(entry)) {
        Load(entry);
    }
    if (!entry.exists) {
        return std::nullopt;
    }
    return entry.content;
}

void WatchedFolder::Append(const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    TakeChanges();
    Entry& entry = EntryFor(name);
    if (entry.looked && !entry.exists && Fresh(entry)) {
        return;
    }
    entry.looked = true;
    entry.stale = false;
    entry.lookedAt = Clock::now();
    // O_APPEND keeps whole lines of concurrent writers apart.
    int fd = ::open(entry.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    entry.exists = fd >= 0;
    if (fd < 0) {
        return;
    }
    if (::write(fd, text.data(), text.size()) < 0) {
        // A simulated log that cannot be written is no fault of the program.
    }
    ::close(fd);
}

void WatchedFolder::TakeChanges() {
    if (inotify_ < 0) {
        return;
    }
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t length = ::read(inotify_, buffer, sizeof(buffer));
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length <= 0) {
            return;  // EAGAIN: nothing more has changed
        }
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & (IN_Q_OVERFLOW | kWatchGone)) != 0) {
                // Changes were lost, or will no longer come: look at every file again.
                for (auto& named : entries_) {
                    named.second.stale = true;
                }
                if ((event->mask & kWatchGone) != 0) {
                    StopWatching();
                    return;
                }
                continue;
            }
            if (event->len > 0) {
                auto found = entries_.find(event->name);
                if (found != entries_.end()) {
                    found->second.stale = true;
                }
            }
        }
    }
}

void WatchedFolder::StopWatching() {
    if (inotify_ >= 0) {
        ::close(inotify_);
        inotify_ = -1;
    }
}

bool WatchedFolder::Fresh(const Entry& entry) const {
    if (!entry.looked || entry.stale) {
        return false;
    }
    if (inotify_ >= 0) {
        return !entry.linked;
    }
    return !entry.exists && Clock::now() - entry.lookedAt < kMissingFor;
}

WatchedFolder::Entry& WatchedFolder::EntryFor(const std::string& name) {
    auto found = entries_.find(name);
    if (found == entries_.end()) {
        found = entries_.emplace(name, Entry{}).first;
        found->second.path = directory_ + "/" + name;
    }
    return found->second;
}

void WatchedFolder::Load(Entry& entry) {
    // Marked before reading: a change while it is read comes as an event
    // after this and makes the next call read it again.
    entry.looked = true;
    entry.stale = false;
    entry.lookedAt = Clock::now();
    entry.content.clear();
    struct stat status;
    entry.linked = ::lstat(entry.path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
    int fd = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC);
    entry.exists = fd >= 0;
    if (fd < 0) {
        return;
    }
    char buffer[512];
    for (;;) {
        ssize_t length = ::read(fd, buffer, sizeof(buffer));
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length <= 0) {
            break;  // the end, or a file that cannot be read (a folder): what was read
        }
        entry.content.append(buffer, static_cast<std::size_t>(length));
    }
    ::close(fd);
}

}  // namespace sim
