// The live lines on standard output, written by a thread of their own so that a
// reader that is slow or gone never holds up the server. When the lines wait for
// more than a bounded buffer holds, new ones are dropped and counted in the log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quorvel::server {

class LiveOutput {
  public:
    explicit LiveOutput(int fd, std::size_t maxWaiting = 256 * 1024);
    // Finish(), with its default time.
    ~LiveOutput();
    LiveOutput(const LiveOutput&) = delete;
    LiveOutput& operator=(const LiveOutput&) = delete;

    // One line, ending with '\n'. Never blocks on the output.
    void Line(std::string_view line);
    // Writes what waits for at most `limit`, counts the rest as dropped, logs the count.
    void Finish(std::chrono::milliseconds limit = std::chrono::milliseconds(500));

  private:
    void Run();
    bool WriteAll(std::string_view bytes);  // false when the time to finish ran out
    // Logs the lines dropped since the last report; with mutex_ held.
    void ReportDropped();

    const int fd_;
    const std::size_t maxWaiting_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::string waiting_;
    std::size_t waitingLines_ = 0;
    std::size_t unreported_ = 0;  // dropped and not yet in the log
    bool finishing_ = false;
    std::chrono::steady_clock::time_point finishBy_;
    std::thread writer_;
};

}  // namespace quorvel::server
