#include "Child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe MakePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    return Pipe{fds[0], fds[1]};
}

Ending EndingOf(int status) {
    Ending ending;
    if (WIFEXITED(status)) {
        ending.exited = true;
        ending.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        ending.signal = WTERMSIG(status);
    }
    return ending;
}

// Reads both pipes to their ends or to the deadline; true if both ended.
bool Drain(int outFd, int errFd, std::string& out, std::string& err,
           std::optional<Clock::time_point> deadline, std::mutex* mutex = nullptr) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = 2;
    while (open > 0) {
        int wait = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            wait = static_cast<int>(left.count());
        }
        if (::poll(fds, 2, wait) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char chunk[4096];
            ssize_t got = ::read(fds[i].fd, chunk, sizeof(chunk));
            if (got <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            std::unique_lock<std::mutex> lock;
            if (mutex != nullptr) {
                lock = std::unique_lock<std::mutex>(*mutex);
            }
            sinks[i]->append(chunk, static_cast<std::size_t>(got));
        }
    }
    return true;
}

}  // namespace

std::string Describe(const Ending& ending) {
    if (ending.exited) {
        return "exit status " + std::to_string(ending.code);
    }
    return "signal " + std::to_string(ending.signal);
}

ChildResult RunInChild(const std::function<void()>& body, milliseconds timeout) {
    Pipe out = MakePipe();
    Pipe err = MakePipe();
    std::cout.flush();
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::dup2(out.write, STDOUT_FILENO);
        ::dup2(err.write, STDERR_FILENO);
        body();
        std::cout.flush();
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::close(out.write);
    ::close(err.write);

    ChildResult result;
    bool ended = Drain(out.read, err.read, result.out, result.err, Clock::now() + timeout);
    if (!ended) {
        result.timedOut = true;
        ::kill(pid, SIGKILL);
        Drain(out.read, err.read, result.out, result.err, std::nullopt);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.ending = EndingOf(status);
    ::close(out.read);
    ::close(err.read);
    return result;
}

Process::Process(const std::vector<std::string>& command,
                 const std::map<std::string, std::string>& environment) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string variable = *entry;
        if (environment.count(variable.substr(0, variable.find('='))) == 0) {
            variables.push_back(variable);
        }
    }
    for (const auto& [name, value] : environment) {
        variables.push_back(name + "=" + value);
    }
    std::vector<char*> argv;
    for (const std::string& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    Pipe out = MakePipe();
    Pipe err = MakePipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out.write);
    ::close(err.write);
    if (failed != 0) {
        ::close(out.read);
        ::close(err.read);
        throw std::runtime_error("cannot start " + command.front());
    }
    collector_ = std::thread([this, outFd = out.read, errFd = err.read] { Collect(outFd, errFd); });
}

void Process::Collect(int outFd, int errFd) {
    Drain(outFd, errFd, out_, err_, std::nullopt, &mutex_);
    ::close(outFd);
    ::close(errFd);
}

Process::~Process() {
    if (!ending_) {
        ::kill(pid_, SIGKILL);
        Wait(milliseconds(10000));
    }
    if (collector_.joinable()) {
        collector_.join();
    }
}

std::optional<Ending> Process::Wait(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!ending_) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            ending_ = EndingOf(status);
            break;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    if (collector_.joinable()) {
        collector_.join();
    }
    return ending_;
}

void Process::Signal(int signal) {
    if (!ending_) {
        ::kill(pid_, signal);
    }
}

std::string Process::Out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Process::Err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

bool Process::WaitForOut(const std::string& text, milliseconds timeout) const {
    auto deadline = Clock::now() + timeout;
    while (Out().find(text) == std::string::npos) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

std::vector<std::string> TargetCommand(const std::vector<std::string>& command) {
    std::vector<std::string> full;
    std::istringstream emulator(QUORVEL_EMULATOR);
    for (std::string part; std::getline(emulator, part, ';');) {
        if (!part.empty()) {
            full.push_back(part);
        }
    }
    full.insert(full.end(), command.begin(), command.end());
    return full;
}

bool Emulated() {
    return std::string_view(QUORVEL_EMULATOR).find_first_not_of(';') != std::string_view::npos;
}

std::vector<std::string> ProgramCommand(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{QUORVEL_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return TargetCommand(command);
}

std::map<std::string, std::string> SimBoardEnvironment(const std::string& directory) {
    return {{"QUORVEL_BOARD", "sim"}, {"QUORVEL_SIM_DIR", directory}};
}

}  // namespace testsupport
