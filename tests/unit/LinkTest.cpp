// The server link: the channel thread body, address lookup and message writes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Child.h"
#include "Net.h"
#include "Quorvel.h"
#include "ScriptedBoard.h"

namespace {

using namespace testsupport;
using std::chrono::milliseconds;
using namespace std::string_literals;

// Runs CommTP with one selector on a thread of its own. Channel loops meet a
// board that stops them at their first call by ending the thread.
class ExitingBoard : public board::Board {
  public:
    ExitingBoard() : swap_(*this) {}
    int Setup() override { return 0; }
    void PinMode(int, int) override {}
    int DigitalRead(int) override { pthread_exit(nullptr); }
    void Delay(unsigned int) override { pthread_exit(nullptr); }
    int SpiSetup(int, int) override { pthread_exit(nullptr); }
    int SpiDataRW(int, std::uint8_t*, int length) override { return length; }

  private:
    board::ScopedBoard swap_;
};

struct SelectorCase {
    const char* selector;
    std::string bytes;  // what the data server receives before the close
};

void PrintTo(const SelectorCase& test, std::ostream* out) {
    *out << "selector \"" << test.selector << '"';
}

class CommTPTest : public ::testing::TestWithParam<SelectorCase> {};

TEST_P(CommTPTest, SendsTheGreetingOfTheSelectorsFirstCharacter) {
    LoopbackListener listener;
    std::string host = "127.0.0.1";
    std::string port = listener.PortText();
    gpchServerIP = host.data();
    gpchServerPort = port.data();
    std::string selector = GetParam().selector;
    ThreadInfo stInfo{};
    stInfo.pchInfoArg = selector.data();

    ExitingBoard board;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, CommTP, &stInfo), 0);
    std::optional<Connection> connection = listener.Accept(milliseconds(10000));
    ASSERT_TRUE(connection);
    pthread_join(thread, nullptr);
    EXPECT_EQ(Escaped(connection->ReadFor(milliseconds(200))), Escaped(GetParam().bytes));
}

INSTANTIATE_TEST_SUITE_P(Selectors, CommTPTest,
                         ::testing::Values(SelectorCase{"0", "ZERO\n\0"s},
                                           SelectorCase{"1", "ONE\n\0"s},
                                           SelectorCase{"2", "TWO\n\0"s},
                                           SelectorCase{"07", "ZERO\n\0"s}, SelectorCase{"3", ""},
                                           SelectorCase{"x", ""}, SelectorCase{"", ""}));

TEST(InitSockAddrTest, TakesDottedAddressesAndLocalNames) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
        sockaddr_in stName;
        memset(&stName, 0xAB, sizeof(stName));
        InitSockAddr(&stName, host, 5000);
        EXPECT_EQ(stName.sin_family, AF_INET) << host;
        EXPECT_EQ(ntohs(stName.sin_port), 5000) << host;
        EXPECT_EQ(ntohl(stName.sin_addr.s_addr), INADDR_LOOPBACK) << host;
    }
}

TEST(InitSockAddrTest, UnknownHostIsReportedWithItsName) {
    // A label over 63 characters: the resolver refuses it without asking a server.
    std::string host = std::string(64, 'q') + ".example";
    ChildResult result = RunInChild([&] {
        sockaddr_in stName;
        InitSockAddr(&stName, host.c_str(), 80);
    });
    EXPECT_TRUE(result.ending.exited && result.ending.code == 1) << Describe(result.ending);
    EXPECT_EQ(result.err, "Unknown host " + host + "\n");
}

// A connected TCP pair on loopback: the writer end for the program.
struct TcpPair {
    Connection writer;
    Connection reader;
};

TcpPair ConnectOverLoopback() {
    LoopbackListener listener;
    Connection writer = ConnectToLoopback(listener.Port());
    std::optional<Connection> accepted = listener.Accept(milliseconds(5000));
    return TcpPair{std::move(writer), std::move(*accepted)};
}

void SetSendTimeout(int fd, milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

TEST(WriteToServerTest, WritesTheTextAndOneNul) {
    SocketPair pair = MakeSocketPair();
    WriteToServer(pair.writer.Fd(), "ZERO\n");
    WriteToServer(pair.writer.Fd(), "-3");
    EXPECT_EQ(pair.reader.TakeAvailable(), "ZERO\n\0-3\0"s);
}

void SetBufferSize(int fd, int option, int bytes) {
    setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof(bytes));
}

// The reader takes at most kSip bytes every kSipPause, so a message of
// kSlowMessage bytes cannot be handed over in under 2 s: a send time-out of
// 1 s runs out in mid-message at least once, however fast the machine.
// Small buffers keep the writer at a full buffer all along.
constexpr size_t kSip = 32768;
constexpr milliseconds kSipPause{8};
constexpr size_t kSlowMessage = 8 << 20;
// Ample for the 2 s even on a starved machine.
constexpr milliseconds kSlowWriteLimit{60000};

// Writes one long message against a reader that drains it in small sips, so
// that the writer keeps meeting a full buffer; prints what the reader got.
void WriteAgainstSlowReader(milliseconds sendTimeout, bool interrupt) {
    TcpPair pair = ConnectOverLoopback();
    SetSendTimeout(pair.writer.Fd(), sendTimeout);
    SetBufferSize(pair.writer.Fd(), SO_SNDBUF, 65536);
    SetBufferSize(pair.reader.Fd(), SO_RCVBUF, 65536);
    std::string message(kSlowMessage, 'x');

    std::string received;
    std::thread reader([&] {
        for (;;) {
            std::this_thread::sleep_for(kSipPause);
            char chunk[kSip];
            ssize_t got = recv(pair.reader.Fd(), chunk, sizeof(chunk), 0);
            if (got <= 0) {
                break;
            }
            received.append(chunk, static_cast<size_t>(got));
        }
    });
    std::atomic<bool> done{false};
    std::thread interrupter;
    if (interrupt) {
        // A handler without SA_RESTART: a blocked send comes back with EINTR.
        struct sigaction stAction {};
        stAction.sa_handler = [](int) {};
        sigaction(SIGUSR1, &stAction, nullptr);
        pthread_t writer = pthread_self();
        interrupter = std::thread([&done, writer] {
            while (!done) {
                pthread_kill(writer, SIGUSR1);
                std::this_thread::sleep_for(milliseconds(1));
            }
        });
    }
    WriteToServer(pair.writer.Fd(), message.c_str());
    WriteToServer(pair.writer.Fd(), "next");
    done = true;
    if (interrupter.joinable()) {
        interrupter.join();
    }
    shutdown(pair.writer.Fd(), SHUT_WR);
    reader.join();
    std::cout << (received == message + "\0next\0"s ? "whole"
                                                    : "cut: " + std::to_string(received.size()));
}

TEST(WriteToServerTest, SendTimeoutInMidMessageDoesNotCutTheMessage) {
    // Each send gives up after 1 s with only part of the message handed over.
    // Only a reader that takes nothing for a whole second (a starved thread)
    // would make a send hand over nothing and fail.
    ChildResult result =
        RunInChild([] { WriteAgainstSlowReader(milliseconds(1000), false); }, kSlowWriteLimit);
    EXPECT_TRUE(result.ending.exited && result.ending.code == 0)
        << Describe(result.ending) << " " << result.err;
    EXPECT_EQ(result.out, "whole");
}

TEST(WriteToServerTest, InterruptedSendIsRepeated) {
    ChildResult result =
        RunInChild([] { WriteAgainstSlowReader(milliseconds(30000), true); }, kSlowWriteLimit);
    EXPECT_TRUE(result.ending.exited && result.ending.code == 0)
        << Describe(result.ending) << " " << result.err;
    EXPECT_EQ(result.out, "whole");
}

TEST(WriteToServerTest, FailedWritesAreTheWriteReport) {
    struct FailureCase {
        const char* name;
        std::function<void(TcpPair&)> arrange;
        std::string report;
    };
    const FailureCase cases[] = {
        {"peer closed", [](TcpPair& pair) { pair.reader.Close(); }, "write: Broken pipe\n"},
        {"nothing taken within the send time-out",
         [](TcpPair& pair) { SetSendTimeout(pair.writer.Fd(), milliseconds(100)); },
         "write: Resource temporarily unavailable\n"},
    };
    for (const FailureCase& failure : cases) {
        TcpPair pair = ConnectOverLoopback();
        failure.arrange(pair);
        ChildResult result = RunInChild([&] {
            // Enough messages to fill every buffer, or to meet the peer's reset.
            std::string text(100000, 'y');
            for (int i = 0; i < 100; ++i) {
                WriteToServer(pair.writer.Fd(), text.c_str());
            }
        });
        EXPECT_TRUE(result.ending.exited && result.ending.code == 1)
            << failure.name << ": " << Describe(result.ending);
        EXPECT_EQ(result.err, failure.report) << failure.name;
    }
}

// Waits until the writer's end has seen the reader's close or reset.
void WaitForPeerEnd(const Connection& writer) {
    pollfd entry{writer.Fd(), POLLRDHUP, 0};
    ASSERT_EQ(poll(&entry, 1, 5000), 1) << "the peer's end never arrived";
}

// One message only: the first write after the peer's end must already fail
// rather than hand the message to a connection nobody reads.
TEST(WriteToServerTest, FirstMessageAfterThePeersEndIsNotHandedOver) {
    struct EndCase {
        const char* name;
        bool unreadBytes;  // a close with unread bytes resets the connection
        std::string report;
    };
    const EndCase cases[] = {
        {"peer closed", false, "write: Broken pipe\n"},
        {"peer reset", true, "write: Connection reset by peer\n"},
    };
    for (const EndCase& end : cases) {
        TcpPair pair = ConnectOverLoopback();
        if (end.unreadBytes) {
            WriteToServer(pair.writer.Fd(), "unread");
            pollfd arrived{pair.reader.Fd(), POLLIN, 0};
            ASSERT_EQ(poll(&arrived, 1, 5000), 1);
        }
        pair.reader.Close();
        WaitForPeerEnd(pair.writer);
        ChildResult result = RunInChild([&] {
            WriteToServer(pair.writer.Fd(), "1");
            std::cout << "handed over";
        });
        EXPECT_TRUE(result.ending.exited && result.ending.code == 1)
            << end.name << ": " << Describe(result.ending);
        EXPECT_EQ(result.err, end.report) << end.name;
        EXPECT_EQ(result.out, "") << end.name;
    }
}

// Looking for the peer's end reads nothing: what the server sent stays queued.
TEST(WriteToServerTest, BytesFromTheServerStayUnread) {
    TcpPair pair = ConnectOverLoopback();
    ASSERT_EQ(send(pair.reader.Fd(), "hello", 5, 0), 5);
    pollfd entry{pair.writer.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 5000), 1);

    WriteToServer(pair.writer.Fd(), "1");
    EXPECT_EQ(pair.reader.ReadMessage(milliseconds(5000)).value_or("(none)"), "1");
    char peeked[8];
    EXPECT_EQ(recv(pair.writer.Fd(), peeked, sizeof(peeked), MSG_PEEK | MSG_DONTWAIT), 5);
}

TEST(DieTest, ConcurrentFailuresGiveOneReport) {
    ChildResult result = RunInChild([] {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&go] {
                while (!go) {
                }
                errno = ECONNREFUSED;
                DiePerror("connect (client): TIMEOUT, app will close.\n");
            });
        }
        go = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
    });
    EXPECT_TRUE(result.ending.exited && result.ending.code == 1) << Describe(result.ending);
    EXPECT_EQ(result.err, "connect (client): TIMEOUT, app will close.\n: Connection refused\n");
}

}  // namespace
