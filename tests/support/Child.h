// Running code whose failure path ends the process: in a child of the test,
// with its standard output and standard error captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using std::chrono::milliseconds;

// How a process ended.
struct Ending {
    bool exited = false;  // ended through exit with `code`
    int code = -1;
    int signal = 0;  // the signal that ended it, if any
};

std::string Describe(const Ending& ending);

struct ChildResult {
    Ending ending;
    bool timedOut = false;  // still running at the time-out, then killed
    std::string out;
    std::string err;
};

// Runs body in a forked child; a body that returns ends the child with 0.
ChildResult RunInChild(const std::function<void()>& body,
                       milliseconds timeout = milliseconds(10000));

// A program started with pipes on its standard output and standard error,
// which a thread of its own collects while it runs.
class Process {
  public:
    Process(const std::vector<std::string>& command,
            const std::map<std::string, std::string>& environment = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }
    // The ending, or nothing if it is still running at the time-out.
    std::optional<Ending> Wait(milliseconds timeout);
    void Signal(int signal);
    // What the process has written so far (all of it once it has ended).
    std::string Out() const;
    std::string Err() const;
    // Waits until the standard output contains text.
    bool WaitForOut(const std::string& text, milliseconds timeout) const;

  private:
    void Collect(int outFd, int errFd);

    pid_t pid_ = -1;
    std::optional<Ending> ending_;
    mutable std::mutex mutex_;
    std::string out_;
    std::string err_;
    std::thread collector_;
};

// command as it runs a program built for the target: under the target's
// emulator when the tests were cross-built, else unchanged.
std::vector<std::string> TargetCommand(const std::vector<std::string>& command);

// True when target programs run under an emulator (a cross build's tests), where
// they take several times as long: limits on how long something may take widen.
bool Emulated();

// The command that runs the program, under the target's emulator when the
// tests were cross-built.
std::vector<std::string> ProgramCommand(const std::vector<std::string>& arguments);

// The environment that puts the program on the simulated board that the files
// in directory drive.
std::map<std::string, std::string> SimBoardEnvironment(const std::string& directory);

}  // namespace testsupport
