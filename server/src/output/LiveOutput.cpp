#include "output/LiveOutput.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "common/Log.h"

namespace quorvel::server {

namespace {

// A write this small into a pipe that polls writable does not block.
constexpr std::size_t kChunk = 4096;

std::size_t Lines(std::string_view text) { return std::count(text.begin(), text.end(), '\n'); }

}  // namespace

LiveOutput::LiveOutput(int fd, std::size_t maxWaiting) : fd_(fd), maxWaiting_(maxWaiting) {
    writer_ = std::thread([this] { Run(); });
}

LiveOutput::~LiveOutput() { Finish(); }

void LiveOutput::Line(std::string_view line) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (finishing_) return;
    if (waiting_.size() + line.size() > maxWaiting_) {
        if (unreported_ == 0) LogLine("standard output is not being read: dropping live lines");
        ++unreported_;
        return;
    }
    // Room again: the lines dropped while there was none are counted.
    if (unreported_ > 0) ReportDropped();
    waiting_.append(line);
    ++waitingLines_;
    lock.unlock();
    wake_.notify_one();
}

void LiveOutput::ReportDropped() {
    LogLine("standard output: " + std::to_string(unreported_) + " live lines dropped");
    unreported_ = 0;
}

void LiveOutput::Finish(std::chrono::milliseconds limit) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finishing_) return;
        finishing_ = true;
        finishBy_ = std::chrono::steady_clock::now() + limit;
    }
    wake_.notify_one();
    writer_.join();
    std::unique_lock<std::mutex> lock(mutex_);
    // What could not be written in time is dropped too.
    unreported_ += waitingLines_;
    waiting_.clear();
    waitingLines_ = 0;
    if (unreported_ > 0) ReportDropped();
}

void LiveOutput::Run() {
    // Signals are for the thread that waits for them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !waiting_.empty() || finishing_; });
        if (waiting_.empty()) return;
        // Whole lines, at most kChunk bytes unless one line is longer.
        std::size_t size = waiting_.size();
        if (size > kChunk) {
            const std::size_t end = waiting_.rfind('\n', kChunk - 1);
            size = end == std::string::npos ? waiting_.find('\n') + 1 : end + 1;
        }
        std::string chunk = waiting_.substr(0, size);
        const std::size_t lines = Lines(chunk);
        lock.unlock();
        const bool written = WriteAll(chunk);
        lock.lock();
        if (!written) return;  // finishing, and the output still blocked
        waiting_.erase(0, size);
        waitingLines_ -= lines;
    }
}

bool LiveOutput::WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd ready{fd_, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, 50);
        if (polled <= 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (finishing_ && std::chrono::steady_clock::now() >= finishBy_) return false;
            continue;
        }
        if ((ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
            (ready.revents & POLLOUT) == 0) {
            return false;  // nobody can read it any more
        }
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace quorvel::server
