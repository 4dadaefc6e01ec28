#include "Checker.h"

#include <gtest/gtest.h>

#include <vector>

#include "Generator.h"
#include "Messages.h"

namespace quorvel::load {
namespace {

constexpr std::int64_t kStart = 1709647629;
constexpr std::int64_t kOrigin = kStart * 1000000;

// A stored row as the server writes it for a message of ours, or a foreign one.
struct Row {
    std::string kind = "reading";
    std::optional<std::string> label;
    std::optional<std::int64_t> value;
    bool valid = true;
    int channel = 2;
};

Row Greeting(int channel = 2) { return Row{"greeting", std::nullopt, std::nullopt, true, channel}; }
// Reading number seq on channel 2.
Row Reading(std::uint64_t seq) {
    return Row{"reading", seq % 2 == 0 ? "Potentiometer" : "Thermometer", std::int64_t(seq % 65536),
               true, 2};
}
// Count number seq on channel 0.
Row Count(std::int64_t seq) { return Row{"count", std::nullopt, seq, true, 0}; }

struct OrderCase {
    const char* name;
    std::vector<Row> rows;
    std::uint64_t sent;
    std::uint64_t stored;
    std::uint64_t lost;
    bool inOrder;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class OrderTable : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderTable, JudgesOneConnection) {
    const OrderCase& c = GetParam();
    OrderChecker checker(kStart, kOrigin);
    for (const Row& row : c.rows) {
        StoredRow stored;
        stored.peer = "127.1.0.1:40000";
        stored.channel = row.channel;
        stored.kind = row.kind;
        if (row.label) stored.label = *row.label;
        stored.value = row.value;
        stored.valid = row.valid;
        stored.receivedUs = kOrigin + 1000;
        checker.Add(stored, kOrigin + 2000);
    }
    const auto found = checker.Connections().find("127.1.0.1:40000");
    const ConnectionVerdict v =
        Judge(found == checker.Connections().end() ? nullptr : &found->second, c.sent);
    EXPECT_EQ(v.stored, c.stored);
    EXPECT_EQ(v.lost, c.lost);
    EXPECT_EQ(v.inOrder, c.inOrder);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrderTable,
    ::testing::Values(
        OrderCase{"all", {Greeting(), Reading(0), Reading(1), Reading(2)}, 3, 3, 0, true},
        OrderCase{"nothing stored", {}, 5, 0, 5, true},
        OrderCase{"tail lost", {Greeting(), Reading(0), Reading(1)}, 4, 2, 2, true},
        OrderCase{"gap", {Greeting(), Reading(0), Reading(3)}, 4, 2, 2, true},
        // 1 before 0: as a reading value, 0 after 1 can only be 65536.
        OrderCase{"swapped", {Greeting(), Reading(1), Reading(0)}, 2, 2, 0, false},
        OrderCase{"repeated", {Greeting(), Reading(0), Reading(0)}, 1, 2, 0, false},
        OrderCase{"no greeting", {Reading(0), Reading(1)}, 2, 0, 2, false},
        OrderCase{
            "invalid row", {Greeting(), Reading(0), Row{"reading", {}, {}, false}}, 1, 1, 0, false},
        // Counts carry the whole number: a repeat or an overtaking shows as such.
        OrderCase{"counts", {Greeting(0), Count(0), Count(1), Count(2)}, 3, 3, 0, true},
        OrderCase{"count repeated", {Greeting(0), Count(0), Count(1), Count(1)}, 2, 3, 0, false},
        OrderCase{"count overtaken", {Greeting(0), Count(1), Count(0)}, 2, 2, 0, false},
        OrderCase{"count never sent", {Greeting(0), Count(0), Count(5)}, 2, 2, 0, false},
        OrderCase{"wrapped", {Greeting(), Reading(65535), Reading(65536)}, 65537, 2, 65535, true}));

TEST(OrderChecker, CountsAndNumberOtherChannels) {
    OrderChecker checker(kStart, kOrigin);
    StoredRow row;
    row.peer = "127.1.0.2:40001";
    row.channel = 0;
    row.kind = "greeting";
    row.valid = true;
    checker.Add(row, kOrigin);
    row.kind = "count";
    for (const std::int64_t count : {0, 1, 3}) {
        row.value = count;
        row.receivedUs = kOrigin + 1000 * (count + 1);
        checker.Add(row, kOrigin + 100000);
    }
    const ConnectionRows& c = checker.Connections().at("127.1.0.2:40001");
    EXPECT_EQ(c.stored, 3u);
    EXPECT_EQ(c.skipped, 1u);
    EXPECT_TRUE(c.inOrder);
    // The times of each number, with nothing for the one skipped.
    EXPECT_EQ(c.receivedAt, (std::vector<std::uint32_t>{1000, 2000, kNoTime, 4000}));
    EXPECT_EQ(c.visibleAt, (std::vector<std::uint32_t>{100000, 100000, kNoTime, 100000}));
    EXPECT_EQ(checker.Rows(), 4u);
}

TEST(AppendDelays, EachMessageCountsFromItsOwnStamp) {
    // Messages 0-1 handed over at 100, 2-4 at 300, 5 at 900; 5 is not sent whole.
    const std::vector<SendStamp> stamps = {{0, 100}, {2, 300}, {5, 900}};
    const std::vector<std::uint32_t> times = {150, 160, kNoTime, 400, 1000, 2000};
    std::vector<std::int64_t> delays;
    AppendDelays(stamps, 5, times, delays);
    EXPECT_EQ(delays, (std::vector<std::int64_t>{50, 60, 100, 700}));
}

TEST(ParseReceivedAt, ReadsTheServersTimes) {
    EXPECT_EQ(ParseReceivedAt("2024-03-05T14:07:09.123456Z"), kOrigin + 123456);
    EXPECT_EQ(ParseReceivedAt("2024-03-05T14:07:09Z"), kOrigin);
    EXPECT_EQ(ParseReceivedAt("2024-03-05T14:07:09.5Z"), kOrigin + 500000);
    for (const char* bad : {"", "2024-03-05 14:07:09Z", "2024-03-05T14:07:09.Z",
                            "2024-03-05T14:07:09.12a456Z", "2024-03-05T14:07:09"}) {
        EXPECT_EQ(ParseReceivedAt(bad), std::nullopt) << bad;
    }
}

TEST(Reports, RoundTripAndRefuseATruncatedStream) {
    std::vector<ConnectionReport> reports(2);
    reports[0] = {7, 2, true, 3, 1234, "127.1.0.8:40000", "", {{0, 10}, {2, 30}}};
    reports[1] = {8, 0, false, 0, 0, "", "connect: Connection refused", {}};
    const std::string bytes = EncodeReports(reports);
    std::vector<ConnectionReport> back;
    ASSERT_TRUE(DecodeReports(bytes, back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].peer, "127.1.0.8:40000");
    EXPECT_EQ(back[0].sendAt, (std::vector<SendStamp>{{0, 10}, {2, 30}}));
    EXPECT_EQ(back[0].sent, 3u);
    EXPECT_EQ(back[0].openedAt, 1234u);
    EXPECT_EQ(back[1].fault, "connect: Connection refused");
    EXPECT_FALSE(back[1].opened);
    std::vector<ConnectionReport> partial;
    EXPECT_FALSE(DecodeReports(bytes.substr(0, bytes.size() - 2), partial));
}

}  // namespace
}  // namespace quorvel::load
