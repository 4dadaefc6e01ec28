// quorvel-server behind a load balancer: PROXY protocol headers from test peers, and a real
// HAProxy in TCP mode in front of two instances, with the real client and test peers from
// their own loopback addresses.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <vector>

#ifdef QUORVEL_TEST_POSTGRESQL
#include "PgServer.h"
#endif
#include "support/HaproxyRun.h"
#include "support/ServerRun.h"

namespace quorvel::server {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::CountOf;
using testing::HaproxyRun;
using testing::Peer;
using testing::ServerRun;
using testing::WaitUntil;

const std::string kSignature = "\r\n\r\n\0\r\nQUIT\n"s;

// A v2 PROXY header for an IPv4 client a.b.c.d:port (to 127.0.0.1:5000), or LOCAL.
std::string V2Header(bool local, std::array<int, 4> client = {0, 0, 0, 0}, int port = 0) {
    std::string header = kSignature + (local ? "\x20\x00\x00\x00"s : "\x21\x11\x00\x0c"s);
    if (local) return header;
    for (int byte : client) header += static_cast<char>(byte);
    header += "\x7f\x00\x00\x01"s;
    header += static_cast<char>(port >> 8);
    header += static_cast<char>(port & 0xff);
    header += "\x13\x88"s;
    return header;
}

std::vector<std::string> Raws(const std::vector<MessageRow>& rows) {
    std::vector<std::string> raws;
    for (const auto& row : rows) raws.push_back(row.raw);
    return raws;
}

// One peer talking straight to a server that may expect a header.
struct HeaderCase {
    const char* name;
    std::vector<std::string> options;
    const char* from;                // the peer's own address
    std::vector<std::string> sends;  // one send call each, a little apart
    std::string device;              // the device of the rows; empty: refused, nothing stored
    std::string logged;              // a part of the server's log
    bool closeAfter = false;         // the peer closes after its sends
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class ProxyHeaderServerTest : public ::testing::TestWithParam<HeaderCase> {
  protected:
    testsupport::TempDir dir_;
};

TEST_P(ProxyHeaderServerTest, ServesOrRefusesTheConnection) {
    const HeaderCase& c = GetParam();
    ServerRun server(dir_, c.options);
    Peer peer(server.Port(), c.from);
    const std::string name = peer.Name();
    for (const std::string& bytes : c.sends) {
        peer.Send(bytes);
        std::this_thread::sleep_for(30ms);
    }
    if (c.closeAfter) {
        peer.Close();
    } else if (c.device.empty()) {
        EXPECT_TRUE(peer.ClosedByServer()) << server.Log();
    } else {
        ASSERT_TRUE(peer.WaitAcked());
        EXPECT_FALSE(peer.ClosedByServer(200ms)) << server.Log();
        ASSERT_TRUE(WaitUntil([&] { return server.Rows().size() == 2; })) << server.Log();
    }
    EXPECT_TRUE(WaitUntil([&] { return server.Log().find(c.logged) != std::string::npos; }))
        << server.Log();
    ASSERT_EQ(server.Stop(), 0) << server.Log();
    const auto rows = server.Rows();
    if (c.device.empty()) {
        EXPECT_TRUE(rows.empty()) << rows.size() << " rows, the first " << rows[0].raw;
        return;
    }
    ASSERT_EQ(Raws(rows), (std::vector<std::string>{"ZERO\n", "7"}));
    for (const auto& row : rows) {
        EXPECT_EQ(row.device, c.device);
        // A named client's port is its own, never the balancer's.
        if (c.device != "127.0.0.1") {
            EXPECT_NE(row.peer, name);
        }
    }
}

const std::vector<std::string> kProxied = {"--proxy-protocol"};
const std::string kGreetingAndCount = "ZERO\n\0"s + "7\0"s;

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyHeaderServerTest,
    ::testing::Values(
        HeaderCase{"V1NamesTheDevice",
                   kProxied,
                   "127.0.0.1",
                   {"PROXY TCP4 127.0.0.9 127.0.0.1 40001 5000\r\n" + kGreetingAndCount},
                   "127.0.0.9",
                   "PROXY v1 header: client 127.0.0.9:40001"},
        HeaderCase{"V1Tcp6NamesTheDevice",
                   kProxied,
                   "127.0.0.1",
                   {"PROXY TCP6 2001:db8::9 ::1 40001 5000\r\n" + kGreetingAndCount},
                   "2001:db8::9",
                   "peer [2001:db8::9]:40001 via 127.0.0.1:"},
        HeaderCase{"V2InPiecesNamesTheDevice",
                   kProxied,
                   "127.0.0.1",
                   {V2Header(false, {127, 0, 0, 9}, 40001).substr(0, 7),
                    V2Header(false, {127, 0, 0, 9}, 40001).substr(7), kGreetingAndCount},
                   "127.0.0.9",
                   "PROXY v2 header: client 127.0.0.9:40001"},
        HeaderCase{"V2LocalKeepsThePeer",
                   kProxied,
                   "127.0.0.1",
                   {V2Header(true) + kGreetingAndCount},
                   "127.0.0.1",
                   "names no client (LOCAL or UNKNOWN)"},
        HeaderCase{"DirectClientWithoutHeaderIsRefused",
                   kProxied,
                   "127.0.0.1",
                   {kGreetingAndCount},
                   "",
                   "refused: no PROXY header: the stream starts with 'ZERO\\n\\0"},
        HeaderCase{"MalformedV1IsRefused",
                   kProxied,
                   "127.0.0.1",
                   {"PROXY TCP4 127.0.0.300 127.0.0.1 1 2\r\n" + kGreetingAndCount},
                   "",
                   "refused: v1 header: bad source address '127.0.0.300'"},
        HeaderCase{"V2BeyondTheLengthLimitIsRefused",
                   kProxied,
                   "127.0.0.1",
                   {kSignature + "\x21\x11\xff\xff"s + std::string(64, 'x')},
                   "",
                   "refused: v2 header: 65551 bytes, over the limit of 4096"},
        // The allow-list is the client's, not the balancer's (127.0.0.1 is outside it).
        HeaderCase{"AllowListServesTheClientInIt",
                   {"--proxy-protocol", "--allow", "127.0.0.2/32"},
                   "127.0.0.1",
                   {"PROXY TCP4 127.0.0.2 127.0.0.1 40001 5000\r\n" + kGreetingAndCount},
                   "127.0.0.2",
                   "PROXY v1 header: client 127.0.0.2:40001"},
        HeaderCase{"AllowListRefusesTheClientOutsideIt",
                   {"--proxy-protocol", "--allow", "127.0.0.2/32"},
                   "127.0.0.2",
                   {"PROXY TCP4 127.0.0.9 127.0.0.1 40001 5000\r\n" + kGreetingAndCount},
                   "",
                   "refused: not in the allow-list"},
        HeaderCase{"HeaderCutByTheClose",
                   kProxied,
                   "127.0.0.1",
                   {"PROXY TCP4 127.0.0.9"},
                   "",
                   "connection ended inside its PROXY header, after 20 bytes",
                   true},
        HeaderCase{"HeaderNotInTimeIsRefused",
                   {"--proxy-protocol", "--greeting-timeout", "0.3"},
                   "127.0.0.1",
                   {"PROXY TCP4 127.0.0.9"},
                   "",
                   "no PROXY header within 0.3 s"},
        HeaderCase{"ProxyFromRefusesOtherPeers",
                   {"--proxy-protocol", "--proxy-from", "127.0.0.5/32"},
                   "127.0.0.1",
                   {"PROXY TCP4 127.0.0.9 127.0.0.1 40001 5000\r\n" + kGreetingAndCount},
                   "",
                   ": not a balancer of --proxy-from"}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// Behind a balancer every connection comes from its address: the per-address limit
// counts the clients that the headers name.
TEST(ProxyHeaderServer, PerAddressLimitIsTheClients) {
    testsupport::TempDir dir;
    ServerRun server(dir, {"--proxy-protocol", "--max-per-address", "2"});
    std::vector<std::unique_ptr<Peer>> peers;
    const auto header = [](int client, int port) {
        return "PROXY TCP4 127.0.0." + std::to_string(client) + " 127.0.0.1 " +
               std::to_string(port) + " 5000\r\n";
    };
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<Peer>(server.Port()));
        ASSERT_TRUE(peers.back()->Send(header(9, 40001 + i) + kGreetingAndCount));
        // In turn, so that the third is the one over the limit.
        ASSERT_TRUE(WaitUntil([&] {
            return CountOf(server.Log(), "greeting") + CountOf(server.Log(), "refused") >
                   static_cast<std::size_t>(i);
        }));
    }
    peers.push_back(std::make_unique<Peer>(server.Port()));
    ASSERT_TRUE(peers.back()->Send(header(8, 40001) + kGreetingAndCount));
    EXPECT_TRUE(peers[2]->ClosedByServer()) << server.Log();
    for (int i : {0, 1, 3}) EXPECT_FALSE(peers[i]->ClosedByServer(100ms)) << i << server.Log();
    EXPECT_EQ(CountOf(server.Log(), "refused: 127.0.0.9 has 2 connections"), 1u) << server.Log();
    ASSERT_TRUE(WaitUntil([&] { return server.Rows().size() == 6; })) << server.Log();
    ASSERT_EQ(server.Stop(), 0);
    std::map<std::string, int> rowsOf;
    for (const auto& row : server.Rows()) ++rowsOf[row.device];
    EXPECT_EQ(rowsOf, (std::map<std::string, int>{{"127.0.0.8", 2}, {"127.0.0.9", 4}}));
}

// Behind HAProxy, the same with either version of the protocol.
struct BalancerMode {
    const char* name;
    const char* sendProxy;  // HAProxy's server option
    const char* logged;     // how the server logs the header
    bool postgres = false;  // both instances store into one PostgreSQL database, else each
                            // into an SQLite file of its own
};

void PrintTo(const BalancerMode& mode, std::ostream* os) { *os << mode.name; }

// The k-th message of a test peer on a channel: counts 1, 2, ...; times a second apart;
// readings numbered.
std::string Message(int channel, int k) {
    if (channel == 0) return std::to_string(k);
    if (channel == 2) return "Potentiometer" + std::to_string(k);
    const std::time_t at = 1709647629 + k;  // 2024-03-05T14:07:09Z
    std::tm utc{};
    gmtime_r(&at, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %T +0000", &utc);
    return text;
}

const char* const kGreetings[] = {"ZERO\n", "ONE\n", "TWO\n"};

// True when the shorter sequence starts the longer one and they differ by at most one.
template <typename T>
bool PrefixWithin1(const std::vector<T>& a, const std::vector<T>& b) {
    const auto& shorter = a.size() <= b.size() ? a : b;
    const auto& longer = a.size() <= b.size() ? b : a;
    return longer.size() - shorter.size() <= 1 &&
           std::equal(shorter.begin(), shorter.end(), longer.begin());
}

class BalancerTest : public ::testing::TestWithParam<BalancerMode> {
  protected:
    // An instance that stores into the mode's database: its own SQLite file (by name), or
    // the PostgreSQL database that every instance of the test shares.
    std::unique_ptr<ServerRun> Instance(const BalancerMode& mode,
                                        const std::vector<std::string>& options,
                                        const std::string& name) {
#ifdef QUORVEL_TEST_POSTGRESQL
        if (mode.postgres && shared_.empty()) shared_ = testing::PgServer::Shared().NewDatabase();
#endif
        if (mode.postgres && shared_.empty()) throw std::runtime_error("built without PostgreSQL");
        return shared_.empty() ? std::make_unique<ServerRun>(dir_, options, name)
                               : std::make_unique<ServerRun>(ServerRun::Database{shared_}, options);
    }

    std::string shared_;
    testsupport::TempDir dir_;
    testsupport::TempDir sim_;
};

// One connection of a test peer and what it sent.
struct PeerChannel {
    std::unique_ptr<Peer> peer;
    std::string device;
    std::string name;  // address:port, as the balancer saw it
    std::vector<std::string> sent;
};

TEST_P(BalancerTest, TwoInstancesStoreEveryClientWholeUnderItsOwnAddress) {
    const BalancerMode& mode = GetParam();
    const std::vector<std::string> options = {"--proxy-protocol", "--proxy-from", "127.0.0.1/32",
                                              "--quiet"};
    const auto runA = Instance(mode, options, "a");
    const auto runB = Instance(mode, options, "b");
    ServerRun& a = *runA;
    ServerRun& b = *runB;
    HaproxyRun balancer(dir_, mode.sendProxy, {a.Port(), b.Port()});

    sim_.Write("pin1", "1");  // the real client counts 1, 2, 3, ... while it is held
    testsupport::Process client(
        testsupport::ProgramCommand({"127.0.0.1", std::to_string(balancer.Port())}),
        testsupport::SimBoardEnvironment(sim_.Path().string()));

    constexpr int kHosts = 5;  // 127.0.0.2 .. 127.0.0.6, three connections each
    constexpr int kMessages = 40;
    std::vector<PeerChannel> channels;
    for (int host = 2; host < 2 + kHosts; ++host) {
        const std::string address = "127.0.0." + std::to_string(host);
        for (int channel = 0; channel < 3; ++channel) {
            PeerChannel c{std::make_unique<Peer>(balancer.Port(), address.c_str()),
                          address,
                          "",
                          {kGreetings[channel]}};
            c.name = c.peer->Name();
            ASSERT_TRUE(c.peer->SendMessages({kGreetings[channel]}));
            channels.push_back(std::move(c));
        }
    }
    for (int k = 1; k <= kMessages; ++k) {
        for (std::size_t i = 0; i < channels.size(); ++i) {
            const std::string message = Message(static_cast<int>(i % 3), k);
            ASSERT_TRUE(channels[i].peer->SendMessages({message}));
            channels[i].sent.push_back(message);
        }
    }
    for (auto& c : channels) c.peer->Close();
    std::this_thread::sleep_for(1500ms);
    sim_.Write("pin1", "0");
    client.Signal(SIGTERM);
    ASSERT_TRUE(client.Wait(10s));
    // Every connection, the client's three too, has ended at one instance or the other.
    const std::size_t connections = channels.size() + 3;
    ASSERT_TRUE(WaitUntil(
        [&] { return CountOf(a.Log() + b.Log(), ": closed by peer") >= connections; }, 30s))
        << a.Log() << b.Log() << balancer.Log();
    ASSERT_EQ(a.Stop(), 0) << a.Log();
    ASSERT_EQ(b.Stop(), 0) << b.Log();
    balancer.Stop();

    const std::string logA = a.Log();
    const std::string logB = b.Log();
    EXPECT_EQ(CountOf(logA + logB, mode.logged), connections) << logA << logB;
    EXPECT_GT(CountOf(logA, mode.logged), 0u) << "the balancer shares the connections out";
    EXPECT_GT(CountOf(logB, mode.logged), 0u) << "the balancer shares the connections out";
    // The instance that took a connection: the one whose log names its client.
    const auto takenBy = [&](const std::string& peer) {
        return CountOf(logA, mode.logged + peer + "\n") + CountOf(logB, mode.logged + peer + "\n");
    };
    // Each connection's rows, in the order they were stored. With SQLite each instance's
    // file holds only the clients its own log names.
    std::vector<std::pair<std::string, std::vector<MessageRow>>> stores;
    if (mode.postgres) {
        stores.emplace_back(logA + logB, a.Rows());
    } else {
        stores.emplace_back(logA, a.Rows());
        stores.emplace_back(logB, b.Rows());
    }
    std::map<std::string, std::vector<MessageRow>> byPeer;
    for (const auto& [log, rows] : stores) {
        for (const auto& row : rows) {
            byPeer[row.peer].push_back(row);
            // Every peer stored is a client that a header named, never the balancer's side.
            EXPECT_NE(log.find(mode.logged + row.peer + "\n"), std::string::npos) << row.peer;
        }
    }
    for (const auto& c : channels) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(takenBy(c.name), 1u);
        EXPECT_EQ(Raws(byPeer[c.name]), c.sent);
        for (const auto& row : byPeer[c.name]) {
            EXPECT_EQ(row.device, c.device);
            EXPECT_TRUE(row.valid) << row.raw << ": " << row.fault.value_or("");
        }
    }

    // The real client from 127.0.0.1: three connections, each whole from its greeting on.
    std::map<int, std::vector<MessageRow>> clientChannels;
    for (const auto& entry : byPeer) {
        if (entry.second.front().device != "127.0.0.1") continue;
        ASSERT_TRUE(entry.second.front().channel) << entry.first;
        const int channel = *entry.second.front().channel;
        EXPECT_EQ(clientChannels.count(channel), 0u) << "one connection per channel";
        EXPECT_EQ(takenBy(entry.first), 1u);
        EXPECT_EQ(entry.second.front().raw, kGreetings[channel]);
        for (const auto& row : entry.second) EXPECT_TRUE(row.valid) << row.raw;
        clientChannels[channel] = entry.second;
    }
    ASSERT_EQ(clientChannels.size(), 3u);
    EXPECT_EQ(byPeer.size(), channels.size() + 3);
    const std::string out = client.Out();
    std::vector<std::int64_t> storedCounts;
    for (std::size_t i = 1; i < clientChannels[0].size(); ++i) {
        storedCounts.push_back(clientChannels[0][i].value.value_or(-1));
        EXPECT_EQ(storedCounts.back(), static_cast<std::int64_t>(i));
    }
    std::vector<std::int64_t> printedCounts;
    const std::regex countLine("PushButtonCount = (-?[0-9]+)");
    for (std::sregex_iterator it(out.begin(), out.end(), countLine), end; it != end; ++it) {
        const std::int64_t count = std::stoll((*it)[1]);
        if (printedCounts.empty() || printedCounts.back() != count) printedCounts.push_back(count);
    }
    EXPECT_FALSE(storedCounts.empty());
    EXPECT_TRUE(PrefixWithin1(storedCounts, printedCounts))
        << ::testing::PrintToString(storedCounts) << " stored, printed "
        << ::testing::PrintToString(printedCounts);
    std::vector<std::string> storedReadings;
    for (std::size_t i = 1; i < clientChannels[2].size(); ++i) {
        const auto& row = clientChannels[2][i];
        storedReadings.push_back(row.label.value_or("?") + std::to_string(row.value.value_or(-1)));
    }
    std::vector<std::string> printedReadings;
    const std::regex readingLine("Dec Val (Potentiometer|Thermometer) = ([0-9]+)");
    for (std::sregex_iterator it(out.begin(), out.end(), readingLine), end; it != end; ++it) {
        printedReadings.push_back((*it)[1].str() + (*it)[2].str());
    }
    EXPECT_GE(storedReadings.size(), 4u);
    EXPECT_TRUE(PrefixWithin1(storedReadings, printedReadings))
        << storedReadings.size() << " stored, " << printedReadings.size() << " printed";
}

TEST_P(BalancerTest, AServerWithoutProxyProtocolRefusesAProxiedConnection) {
    const BalancerMode& mode = GetParam();
    const auto run = Instance(mode, {"--quiet"}, "server");
    ServerRun& server = *run;
    HaproxyRun balancer(dir_, mode.sendProxy, {server.Port()});
    Peer peer(balancer.Port(), "127.0.0.2");
    ASSERT_TRUE(peer.SendMessages({"ZERO\n", "1", "2"}));
    // The server closes its side; the balancer then closes the client's.
    EXPECT_TRUE(peer.ClosedByServer()) << server.Log();
    ASSERT_TRUE(WaitUntil([&] { return CountOf(server.Log(), "closing after a PROXY header"); }))
        << server.Log();
    EXPECT_EQ(CountOf(server.Log(),
                      "refused: a PROXY protocol header, but the server runs without "
                      "--proxy-protocol"),
              1u)
        << server.Log();
    ASSERT_EQ(server.Stop(), 0);
    // What came is kept, as a refused greeting; nothing of it counts as the client's data.
    const auto rows = server.Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, "unknown-greeting");
    EXPECT_FALSE(rows[0].valid);
    EXPECT_EQ(rows[0].device, "127.0.0.1");
}

INSTANTIATE_TEST_SUITE_P(
    Versions, BalancerTest,
    ::testing::Values(
        BalancerMode{"V1", "send-proxy", "PROXY v1 header: client "},
        BalancerMode{"V2", "send-proxy-v2", "PROXY v2 header: client "}
#ifdef QUORVEL_TEST_POSTGRESQL
        ,
        BalancerMode{"V1IntoOnePostgreSql", "send-proxy", "PROXY v1 header: client ", true},
        BalancerMode{"V2IntoOnePostgreSql", "send-proxy-v2", "PROXY v2 header: client ", true}
#endif
        ),
    [](const ::testing::TestParamInfo<BalancerMode>& info) {
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace quorvel::server
