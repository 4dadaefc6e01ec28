// Start-up of the whole program: arguments, greetings, port texts and the
// reports of a failed start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramFixture.h"

namespace {

using namespace testsupport;
using namespace std::string_literals;
using std::chrono::milliseconds;

const std::string kConnectReport = "connect (client): TIMEOUT, app will close.\n";

TEST_F(ProgramTest, EachChannelOpensWithItsGreetingAndNothingElse) {
    // No buttons held, so channel 0 stays quiet; the clock's first message is
    // five seconds away. A third argument changes nothing.
    simDir_.Write("board.log", "");
    StartAgainstListener();
    std::optional<Connection> first = listener_.Accept(milliseconds(10000));
    ASSERT_TRUE(first);
    // The inputs are set up before any channel connects.
    EXPECT_EQ(simDir_.Read("board.log").substr(0, 38), "wiringPiSetup\npinMode 1 0\npinMode 4 0\n");

    std::map<std::string, std::string> streams;
    std::vector<Connection> connections;
    connections.push_back(std::move(*first));
    for (int i = 0; i < 2; ++i) {
        std::optional<Connection> next = listener_.Accept(milliseconds(10000));
        ASSERT_TRUE(next);
        connections.push_back(std::move(*next));
    }
    for (Connection& connection : connections) {
        std::string bytes = connection.ReadFor(milliseconds(1000));
        std::string greeting = bytes.substr(0, bytes.find('\0') + 1);
        streams[greeting] = bytes.substr(greeting.size());
    }
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(Escaped(streams.at("ZERO\n\0"s)), "");
    EXPECT_EQ(Escaped(streams.at("ONE\n\0"s)), "");
    EXPECT_NE(streams.at("TWO\n\0"s).find("Potentiometer"), std::string::npos);
    EXPECT_EQ(simDir_.Read("board.log"),
              "wiringPiSetup\npinMode 1 0\npinMode 4 0\nwiringPiSPISetup 0 500000\n");
    EXPECT_TRUE(program_->Wait(milliseconds(0)) == std::nullopt) << program_->Err();
}

TEST_F(ProgramTest, ExtraArgumentsChangeNothing) {
    Start({"127.0.0.1", listener_.PortText(), "extra", "--help"});
    std::array<Connection, 3> channels = AcceptChannels(listener_, milliseconds(10000));
    EXPECT_TRUE(channels[2].ReadMessage(milliseconds(5000)));
}

struct PortCase {
    const char* text;
    std::uint16_t port;
};

void PrintTo(const PortCase& test, std::ostream* out) {
    *out << '"' << test.text << "\" gives port " << test.port;
}

class PortTextTest : public ProgramTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortTextTest, ConnectsToTheLowSixteenBitsOfTheClampedNumber) {
    std::string address = UniqueLoopbackAddress();
    std::unique_ptr<LoopbackListener> server;
    try {
        server = std::make_unique<LoopbackListener>(16, address, GetParam().port);
    } catch (const std::system_error& error) {
        if (error.code().value() == EACCES) {
            GTEST_SKIP() << "no right to listen on port " << GetParam().port;
        }
        throw;
    }
    Start({address, GetParam().text});
    std::array<Connection, 3> channels = AcceptChannels(*server, milliseconds(10000));
    EXPECT_TRUE(channels[0].IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Texts, PortTextTest,
                         ::testing::Values(PortCase{"80", 80}, PortCase{"   80", 80},
                                           PortCase{"80abc", 80}, PortCase{"+80", 80},
                                           PortCase{"65616", 80}, PortCase{"-65456", 80},
                                           PortCase{"-1", 65535},
                                           PortCase{"99999999999", 65535}));

// Port texts that give port 0, where nothing can listen.
TEST_F(ProgramTest, PortTextsThatGiveZeroFailToConnect) {
    for (const char* text : {"abc", "", "65536", "-99999999999", " - 80"}) {
        Start({"127.0.0.1", text});
        Ending ending = WaitForEnd();
        EXPECT_TRUE(ExitedWith(ending, 1)) << text << ": " << Describe(ending);
        EXPECT_EQ(program_->Err(), kConnectReport + ": Connection refused\n") << text;
        EXPECT_EQ(program_->Out(), "") << text;
    }
}

TEST_F(ProgramTest, FailedStartsGiveTheirReport) {
    std::uint16_t closedPort = [] {
        LoopbackListener unused;
        return unused.Port();
    }();
    std::string unknownHost = std::string(64, 'q') + ".example";
    const struct {
        std::vector<std::string> arguments;
        std::string report;
    } cases[] = {
        {{}, "usage: Quorvel HOST PORT\n"},
        {{"127.0.0.1"}, "usage: Quorvel HOST PORT\n"},
        {{unknownHost, "5000"}, "Unknown host " + unknownHost + "\n"},
        {{"127.0.0.1", std::to_string(closedPort)}, kConnectReport + ": Connection refused\n"},
    };
    for (const auto& test : cases) {
        Start(test.arguments);
        Ending ending = WaitForEnd();
        EXPECT_TRUE(ExitedWith(ending, 1)) << test.report << Describe(ending);
        EXPECT_EQ(program_->Err(), test.report);
        EXPECT_EQ(program_->Out(), "");
    }
}

// Fills the accept queue of a listener that never accepts, so that the
// program's connection attempts go unanswered.
TEST_F(ProgramTest, UnansweredConnectGivesUpAfterThirtySeconds) {
    LoopbackListener silent(0);
    std::vector<Connection> queued;
    for (int i = 0; i < 2; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(silent.Port());
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        queued.emplace_back(fd);
    }
    auto started = std::chrono::steady_clock::now();
    Start({"127.0.0.1", silent.PortText()});
    Ending ending = WaitForEnd(milliseconds(60000));
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(ExitedWith(ending, 1)) << Describe(ending);
    EXPECT_EQ(program_->Err(), kConnectReport + ": Operation now in progress\n");
    EXPECT_GE(waited, std::chrono::seconds(29));
    EXPECT_LT(waited, std::chrono::seconds(45));
}

}  // namespace
