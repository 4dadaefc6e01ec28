/*
 * Blocks SIGINT and SIGTERM, then takes them with sigwait on a thread of its own, which sets the
 * flag and posts onStop to the event loop for the first signal; the destructor ends that thread by
 * sending it a signal.
 */
#include "ingest/StopSignal.h"

#include <asio/post.hpp>
#include <csignal>
#include <string>

#include "common/Log.h"

namespace quorvel::server {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

StopSignal::StopSignal(asio::io_context& io, std::function<void()> onStop, bool announce)
    : io_(io), onStop_(std::move(onStop)), announce_(announce) {
    const sigset_t set = StopSignals();
    // Must come before the thread starts, because a new thread inherits the mask and sigwait needs
    // both signals blocked.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    waiter_ = std::thread([this] { Run(); });
}

StopSignal::~StopSignal() {
    // Set before the kill, so that Run returns on waking and does not post a stop.
    quitting_ = true;
    // Wakes the waiter, which takes the signal and ends.
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
}

void StopSignal::Run() {
    const sigset_t set = StopSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (quitting_) return;
        if (requested_.exchange(true)) continue;  // the stop is under way
        if (announce_)
            LogLine(std::string("got ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ", stopping");
        asio::post(io_, onStop_);
    }
}

}  // namespace quorvel::server
