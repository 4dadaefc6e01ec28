// quorvel-probe: a wiring check of the board the Quorvel client would use.
#include <signal.h>
#include <time.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include "Probe.h"
#include "board/Board.h"

namespace {

constexpr const char* kUsage = "usage: quorvel-probe [--watch] [--help] [--version]";

constexpr const char* kHelp =
    "Shows the board Quorvel would use (QUORVEL_BOARD=sim: the simulated board),\n"
    "the GPIO line and level of each button, then one exchange with the SPI\n"
    "peripheral for the potentiometer and the thermometer: the answer bytes and\n"
    "the readings.\n"
    "\n"
    "  --watch   repeat the levels and readings twice a second until Ctrl-C\n"
    "  --help    show this text\n"
    "  --version show the version\n"
    "\n"
    "A failure is one line on standard error and exit status 1; a command line it\n"
    "does not take, exit status 2.\n";

volatile std::sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

// Ctrl-C (or a plain kill) ends the watch after the sample in progress.
void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the pause ends at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void PauseHalfASecond() {
    timespec pause{0, 500000000};
    nanosleep(&pause, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
    bool watch = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--watch") {
            watch = true;
        } else if (argument == "--help" || argument == "-h") {
            std::cout << kUsage << "\n\n" << kHelp;
            return 0;
        } else if (argument == "--version") {
            std::cout << "quorvel-probe " << QUORVEL_VERSION << "\n";
            return 0;
        } else {
            std::cerr << "quorvel-probe: unknown argument '" << argument << "'\n"
                      << kUsage << std::endl;
            return 2;
        }
    }
    if (watch) {
        CatchStopSignals();
    }
    try {
        board::Board& board = board::ActiveBoard();
        probe::SetUp(board, std::cout);
        probe::PrintSample(board, std::cout);
        while (watch && stopRequested == 0) {
            PauseHalfASecond();
            if (stopRequested != 0) {
                break;
            }
            std::cout << '\n';
            probe::PrintSample(board, std::cout);
        }
    } catch (const board::Failure& failure) {
        std::cout.flush();
        board::ReportAndExit(failure);
    }
    return 0;
}
