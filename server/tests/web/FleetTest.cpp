// The web view of a fleet: two instances behind a real HAProxy writing one PostgreSQL database,
// each showing every device, whichever instance its connections reached.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/HaproxyRun.h"
#include "support/PgServer.h"
#include "support/ServerRun.h"

namespace quorvel::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CountOf;
using testing::HaproxyRun;
using testing::Peer;
using testing::ServerRun;
using testing::WaitUntil;

json Get(std::uint16_t port, const std::string& path) {
    httplib::Client http("127.0.0.1", port);
    http.set_connection_timeout(5s);
    const auto res = http.Get(path.c_str());
    if (!res || res->status != 200) return json();
    return json::parse(res->body);
}

// The devices an instance's /api/devices lists, each with the channels it shows active.
std::map<std::string, int> ActiveChannels(std::uint16_t port) {
    std::map<std::string, int> out;
    const json devices = Get(port, "/api/devices");
    if (devices.is_null()) return out;
    for (const json& device : devices["devices"]) {
        int active = 0;
        for (const json& channel : device["channels"]) active += channel["active"] == true;
        out[device["device"]] = active;
    }
    return out;
}

TEST(WebFleet, EachInstanceBehindABalancerShowsTheWholeFleet) {
    testsupport::TempDir dir;
    const std::string db = testing::PgServer::Shared().NewDatabase();
    const std::vector<std::string> options = {"--proxy-protocol", "--proxy-from", "127.0.0.1/32",
                                              "--quiet",          "--http",       "127.0.0.1:0"};
    ServerRun a(ServerRun::Database{db}, options);
    ServerRun b(ServerRun::Database{db}, options);
    ASSERT_NE(a.WebPort(), 0) << a.Log();
    ASSERT_NE(b.WebPort(), 0) << b.Log();
    HaproxyRun balancer(dir, "send-proxy-v2", {a.Port(), b.Port()});

    // Four clients of three connections each; round robin sends each to both instances.
    std::vector<std::unique_ptr<Peer>> peers;
    std::set<std::string> clients;
    for (int host = 2; host <= 5; ++host) {
        const std::string address = "127.0.0." + std::to_string(host);
        clients.insert(address);
        for (const char* greeting : {"ZERO\n", "ONE\n", "TWO\n"}) {
            peers.push_back(std::make_unique<Peer>(balancer.Port(), address.c_str()));
            ASSERT_TRUE(peers.back()->SendMessages({greeting}));
        }
        ASSERT_TRUE(peers.back()->SendMessages({"Thermometer" + std::to_string(host)}));
    }
    ASSERT_TRUE(WaitUntil([&] { return CountOf(a.Log() + b.Log(), "greeting") >= 12; }))
        << a.Log() << b.Log();
    EXPECT_GT(CountOf(a.Log(), "greeting"), 0u) << "the balancer shares the connections out";
    EXPECT_GT(CountOf(b.Log(), "greeting"), 0u) << "the balancer shares the connections out";

    // Either view lists every client with its three channels active, from the database.
    for (const ServerRun* instance : {&a, &b}) {
        std::map<std::string, int> seen;
        EXPECT_TRUE(WaitUntil(
            [&] {
                seen = ActiveChannels(instance->WebPort());
                if (seen.size() != clients.size()) return false;
                for (const auto& [device, active] : seen) {
                    if (!clients.count(device) || active != 3) return false;
                }
                return true;
            },
            10s))
            << ::testing::PrintToString(seen);
        // And reads another instance's rows through the shared database.
        const json rows = Get(instance->WebPort(), "/api/messages?device=127.0.0.4&kind=reading");
        ASSERT_FALSE(rows.is_null());
        ASSERT_EQ(rows["rows"].size(), 1u) << rows.dump();
        EXPECT_EQ(rows["rows"][0]["raw"], "Thermometer4");
    }
    peers.clear();
    EXPECT_EQ(a.Stop(), 0) << a.Log();
    EXPECT_EQ(b.Stop(), 0) << b.Log();
}

}  // namespace
}  // namespace quorvel::server
