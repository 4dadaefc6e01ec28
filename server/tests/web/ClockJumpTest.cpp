// The server under libfaketime (Debian's faketime), whose wall clock the test moves a day
// ahead and back again while it runs: --keep and the devices page go by the steady clock,
// each jump is logged once with its size, and received_at follows the wall clock.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/TimeBound.h"
#include "support/ServerRun.h"

namespace quorvel::server {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using testing::Peer;
using testing::ServerRun;
using testing::WaitUntil;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_CLANG_ASAN 1
#endif
#endif
#ifndef UNDER_CLANG_ASAN
#define UNDER_CLANG_ASAN 0
#endif

constexpr const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

std::string Counts(int first, int last) {
    std::string stream;
    for (int i = first; i <= last; ++i) stream += std::to_string(i) + '\0';
    return stream;
}

// The body of GET path from the web view, or "".
std::string Get(std::uint16_t port, const std::string& path) {
    testsupport::Connection c = testsupport::ConnectToLoopback(port, "127.0.0.1");
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    send(c.Fd(), request.data(), request.size(), MSG_NOSIGNAL);
    const std::string answer = c.ReadUntilClosed(5000ms);
    const auto body = answer.find("\r\n\r\n");
    return body == std::string::npos ? "" : answer.substr(body + 4);
}

// Seconds from channel 0's "since" to the answer's "time" on the devices page.
double SinceAgo(std::uint16_t port) {
    const auto devices = nlohmann::json::parse(Get(port, "/api/devices"));
    const auto& channel = devices.at("devices").at(0).at("channels").at(0);
    EXPECT_EQ(channel.at("connected"), true);
    const auto since = ParseUtcMicros(channel.at("since").get<std::string>());
    const auto time = ParseUtcMicros(devices.at("time").get<std::string>());
    if (!since || !time) return 1e9;
    return static_cast<double>(*time - *since) / 1e6;
}

TEST(ClockJumpTest, AJumpOfTheWallClockNeitherPrunesNorMovesTheDevicesPage) {
    if (!std::filesystem::exists(kFaketime)) GTEST_SKIP() << "needs Debian's faketime";
#if defined(__SANITIZE_ADDRESS__) || UNDER_CLANG_ASAN
    // libfaketime's start-up can meet AddressSanitizer's own: now and then it reports a
    // recursive clock_gettime and the server never gets as far as listening.
    GTEST_SKIP() << "libfaketime's start-up is unreliable under AddressSanitizer";
#endif
    testsupport::TempDir dir;
    dir.Write("offset", "+0\n");
    std::vector<std::string> prefix = {
        "/usr/bin/env",
        "LD_PRELOAD="s + kFaketime,
        "FAKETIME_TIMESTAMP_FILE=" + (dir / "offset").string(),
        "FAKETIME_NO_CACHE=1",
        "FAKETIME_DONT_FAKE_MONOTONIC=1",
    };
    // --keep 20s: a round every 2 s.
    ServerRun server(dir, {"--quiet", "--keep", "20s", "--http", "127.0.0.1:0"}, "server", prefix);
    ASSERT_NE(server.WebPort(), 0) << server.Log();
    Peer peer(server.Port());
    ASSERT_TRUE(peer.Send("ZERO\n"s + '\0' + Counts(1, 1000)));
    ASSERT_TRUE(WaitUntil([&] { return server.Rows().size() == 1001; }));
    EXPECT_LT(SinceAgo(server.WebPort()), 30);

    dir.Write("offset", "+1d\n");
    const std::regex forward("the wall clock jumped forward by 86[34][0-9]{2}\\.[0-9] s");
    ASSERT_TRUE(WaitUntil([&] {
        const std::string log = server.Log();
        return std::regex_search(log, forward);
    })) << server.Log();
    ASSERT_TRUE(peer.Send(Counts(1001, 2000)));
    ASSERT_TRUE(WaitUntil([&] { return server.Rows().size() == 2001; })) << server.Log();
    // A round of --keep or two after the jump: nothing received seconds ago is deleted.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(server.Rows().size(), 2001u) << server.Log();
    EXPECT_EQ(server.Log().find("deleted "), std::string::npos) << server.Log();
    EXPECT_LT(SinceAgo(server.WebPort()), 30);

    dir.Write("offset", "+0\n");
    const std::regex back("the wall clock jumped back by 86[34][0-9]{2}\\.[0-9] s");
    ASSERT_TRUE(WaitUntil([&] {
        const std::string log = server.Log();
        return std::regex_search(log, back);
    })) << server.Log();
    ASSERT_TRUE(peer.Send(Counts(2001, 2010)));
    ASSERT_TRUE(WaitUntil([&] { return server.Rows().size() == 2011; })) << server.Log();
    EXPECT_LT(SinceAgo(server.WebPort()), 30);
    EXPECT_EQ(server.Stop(), 0) << server.Log();
    const std::string log = server.Log();
    EXPECT_EQ(testing::CountOf(log, "the wall clock jumped"), 2u) << log;

    // received_at is the wall clock: a day later after the jump, and back again.
    const auto rows = server.Rows();
    ASSERT_EQ(rows.size(), 2011u);
    const auto at = [&](std::size_t i) { return *ParseUtcMicros(rows[i].receivedAt) / 1000000; };
    EXPECT_NEAR(static_cast<double>(at(1001) - at(1000)), 86400, 60);
    EXPECT_NEAR(static_cast<double>(at(2001) - at(2000)), -86400, 60);
}

}  // namespace
}  // namespace quorvel::server
