// The files of the simulated board's folder, as they were at the last look.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace sim {

// Reads and appends to files of one folder, looking again at a file only when
// it may have changed. The folder is watched with inotify: every call first
// takes the changes the kernel has queued since the last call, so a file that
// someone writes or creates is read afresh at the very next call, and a file
// that is not there is not looked for again until it is created. Where the
// folder cannot be watched (no inotify, a folder that is not there yet or has
// gone), a file that exists is read afresh at every call and one that was
// missing is looked for again at most once a second. Safe to call from several
// threads.
class WatchedFolder {
  public:
    explicit WatchedFolder(std::string directory);
    ~WatchedFolder();
    WatchedFolder(const WatchedFolder&) = delete;
    WatchedFolder& operator=(const WatchedFolder&) = delete;

    // The file's content, or nothing if it does not exist or cannot be opened.
    std::optional<std::string> Read(const std::string& name);

    // Appends the text to the file if it exists; never creates it.
    void Append(const std::string& name, const std::string& text);

    // Whether changes come from inotify (else from looking again).
    bool Watching() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::string path;
        bool looked = false;  // opened (or tried) at least once
        bool stale = true;    // may have changed since it was opened
        bool exists = false;
        bool linked = false;  // a symbolic link: the watch does not see its target change
        std::string content;
        Clock::time_point lookedAt;
    };

    void TakeChanges();
    void StopWatching();
    bool Fresh(const Entry& entry) const;
    Entry& EntryFor(const std::string& name);
    void Load(Entry& entry);

    std::string directory_;
    int inotify_ = -1;
    std::unordered_map<std::string, Entry> entries_;
    mutable std::mutex mutex_;
};

}  // namespace sim
