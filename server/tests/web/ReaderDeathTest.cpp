// The web view with reader processes when one of them dies: the connections it held are no
// longer shown as connected, and the other readers' still are.
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/ReaderLog.h"
#include "support/ServerRun.h"

namespace quorvel::server {
namespace {

using namespace std::string_literals;
using json = nlohmann::json;
using testing::Peer;
using testing::ServerRun;
using testing::WaitUntil;

// Channel 0's "connected" of each device that /api/devices lists.
std::map<std::string, bool> ConnectedOnZero(httplib::Client& http) {
    // A failed request or a status other than 200 gives an empty map, which never equals the eight
    // devices expected, so a WaitUntil around this polls again.
    std::map<std::string, bool> connected;
    const auto res = http.Get("/api/devices");
    if (!res || res->status != 200) return connected;
    const json devices = json::parse(res->body);
    for (const json& device : devices["devices"]) {
        connected[device["device"].get<std::string>()] =
            device["channels"][0]["connected"].get<bool>();
    }
    return connected;
}

// Asks the server anew, so the text in a failure message can be later than the answer that was
// compared.
std::string Shown(httplib::Client& http) {
    std::string text;
    for (const auto& [device, connected] : ConnectedOnZero(http)) {
        text += device + (connected ? " connected\n" : " not connected\n");
    }
    return text;
}

TEST(WebReaders, TheConnectionsOfAReaderThatDiedAreNoLongerShownConnected) {
    testsupport::TempDir dir;
    ServerRun server(dir, {"--quiet", "--threads", "2", "--http", "127.0.0.1:0"});
    ASSERT_NE(server.WebPort(), 0) << server.Log();
    httplib::Client http("127.0.0.1", server.WebPort());
    http.set_connection_timeout(std::chrono::seconds(5));
    const auto pids = testing::ReaderPids(server.Log());
    ASSERT_EQ(pids.size(), 2u) << server.Log();

    std::vector<std::unique_ptr<Peer>> peers;
    std::map<std::string, bool> expected;  // device: still connected after the death
    for (int i = 0; i < 8; ++i) {
        const std::string from = "127.0.0." + std::to_string(2 + i);
        peers.push_back(std::make_unique<Peer>(server.Port(), from.c_str()));
        ASSERT_TRUE(peers.back()->Send("ZERO\n"s + '\0'));
        expected[from] = true;
    }
    // All eight must show connected before the kill, or a false afterwards could be a connection
    // not yet shown.
    ASSERT_TRUE(WaitUntil([&] { return ConnectedOnZero(http) == expected; })) << Shown(http);

    // Reader numbers start at 1 and index pids less one, so 0 must stop the test here. Choosing
    // the first peer's reader makes at least one device change.
    const int victim = testing::ReaderOf(server.Log(), peers[0]->Name());
    ASSERT_GE(victim, 1) << server.Log();
    // Name() is address:port, and the part before the colon is the device.
    for (const auto& peer : peers) {
        const std::string device = peer->Name().substr(0, peer->Name().find(':'));
        if (testing::ReaderOf(server.Log(), peer->Name()) == victim) expected[device] = false;
    }
    // SIGKILL cannot be caught, so the reader gets no chance to report its connections closed.
    ASSERT_EQ(kill(pids[victim - 1], SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return server.Log().find("started again") != std::string::npos; }))
        << server.Log();
    // Comparing the whole map checks both sides: false for the dead reader's devices, true for the
    // others.
    EXPECT_TRUE(WaitUntil([&] { return ConnectedOnZero(http) == expected; }))
        << Shown(http) << server.Log();
}

}  // namespace
}  // namespace quorvel::server
