// A data server that vanishes mid-run (its host or the network gone): every
// frame between the program and the server is dropped, in a network
// namespace of the test's own, with nftables.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Child.h"
#include "Net.h"
#include "NetNamespace.h"
#include "TempDir.h"

namespace {

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const char* const kNftPaths[] = {"/usr/sbin/nft", "/sbin/nft"};

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class DeadServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for a network namespace and nftables";
        }
        for (const char* path : kNftPaths) {
            if (::access(path, X_OK) == 0) {
                nft_ = path;
            }
        }
        if (nft_.empty()) {
            GTEST_SKIP() << "nft is not installed (scripts/setup installs nftables)";
        }
        std::string failure = EnterOwnNetworkNamespace();
        if (!failure.empty()) {
            GTEST_SKIP() << failure;
        }
        std::string probe;
        if (!Nft("add table inet quorvel_test", probe)) {
            GTEST_SKIP() << "nftables does not work here: " << probe;
        }
        listener_ = std::make_unique<LoopbackListener>();
    }

    // Runs one nft command line in the namespace; false, with its output, if it fails.
    bool Nft(const std::string& commands, std::string& output) {
        Process nft({nft_, commands});
        std::optional<Ending> ending = nft.Wait(milliseconds(10000));
        output = nft.Err() + nft.Out();
        return ending && ending->exited && ending->code == 0;
    }

    std::string nft_;
    std::unique_ptr<LoopbackListener> listener_;
    TempDir simDir_;
};

TEST_F(DeadServerTest, DroppedFramesEndTheProgramWithTheWriteReportWithinAMinute) {
    Process program(ProgramCommand({"127.0.0.1", listener_->PortText()}),
                    SimBoardEnvironment(simDir_.Path().string()));
    std::array<Connection, 3> channels = AcceptChannels(*listener_, milliseconds(10000));
    std::size_t received = 0;
    while (received < 10) {
        ASSERT_TRUE(channels[2].ReadMessage(milliseconds(5000))) << "after " << received;
        ++received;
    }

    // Both directions of the server's port: nothing the program sends arrives
    // and nothing is acknowledged.
    std::string port = listener_->PortText();
    std::string output;
    ASSERT_TRUE(
        Nft("add chain inet quorvel_test out { type filter hook output priority 0; }; "
            "add rule inet quorvel_test out tcp dport " +
                port +
                " drop; "
                "add rule inet quorvel_test out tcp sport " +
                port + " drop",
            output))
        << output;
    auto dropped = Clock::now();
    std::size_t printedAtDrop = Count(program.Out(), "Dec Val");

    std::optional<Ending> ending = program.Wait(milliseconds(75000));
    auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - dropped);
    ASSERT_TRUE(ending) << "still running " << waited.count() << " ms after the drop";
    EXPECT_TRUE(ending->exited && ending->code == 1) << Describe(*ending);
    EXPECT_EQ(program.Err(), "write: Connection timed out\n");
    EXPECT_LT(waited, seconds(60));
    // The bound on unacknowledged data, not some earlier failure.
    EXPECT_GE(waited, seconds(25));

    while (channels[2].ReadMessage(milliseconds(200))) {
        ++received;
    }
    std::size_t printed = Count(program.Out(), "Dec Val");
    std::cout << "ended " << waited.count() << " ms after the drop; sensor readings printed "
              << printed << " (" << printed - printedAtDrop << " after the drop), received "
              << received << "\n";
}

}  // namespace
