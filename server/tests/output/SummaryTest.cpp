/*
 * Stores a fixed set of messages from two devices, summarizes them through a second, read-only
 * store on the same file, and checks first the figures and then the printed text. Row and Reading
 * build the messages, so the list in the test shows only what matters to the result. The expected
 * numbers are all derived from that list: adding, removing or moving a row changes the counts, the
 * latest values or the times checked further down.
 */
#include "output/Summary.h"

#include <gtest/gtest.h>

#include "TempDir.h"
#include "store/SqliteStore.h"

namespace quorvel::server {
namespace {

MessageRow Row(const std::string& at, const std::string& device, std::optional<int> channel,
               const std::string& kind, std::optional<std::int64_t> value = std::nullopt,
               bool valid = true) {
    // The label stays unset, and the raw text is merely the kind.
    MessageRow row;
    row.receivedAt = at;
    row.device = device;
    row.peer = device + ":40000";
    row.channel = channel;
    row.kind = kind;
    row.value = value;
    row.raw = kind;
    row.valid = valid;
    if (!valid) row.fault = "bad";
    return row;
}

MessageRow Reading(const std::string& at, const std::string& device, const std::string& label,
                   std::int64_t value) {
    // Readings are valid and on channel 2 here, so they add to that channel's count.
    MessageRow row = Row(at, device, 2, "reading", value);
    row.label = label;
    return row;
}

TEST(Summary, ShowsTheLatestOfEachDeviceAndCountsPerChannel) {
    testsupport::TempDir dir;
    SqliteStore store((dir / "s.db").string());
    // The rows are not in time order: the time message of 13:00:10.25 goes in before the readings
    // of 13:00:05 to 13:00:07.
    store.Insert({
        Row("2024-03-05T13:00:00.000000Z", "10.0.0.7", 0, "greeting"),
        Row("2024-03-05T13:00:01.000000Z", "10.0.0.7", 0, "count", 1),
        Row("2024-03-05T13:00:02.000000Z", "10.0.0.7", 0, "count", 2),
        Row("2024-03-05T13:00:03.000000Z", "10.0.0.7", 0, "count", 99,
            false),  // invalid: not latest
        Row("2024-03-05T13:00:04.000000Z", "10.0.0.7", 1, "greeting"),
        // The device's clock 2.5 s ahead, then 0.25 s behind: the latest counts.
        Row("2024-03-05T13:00:04.500000Z", "10.0.0.7", 1, "time", 1709643607),
        Row("2024-03-05T13:00:10.250000Z", "10.0.0.7", 1, "time", 1709643610),
        Reading("2024-03-05T13:00:05.000000Z", "10.0.0.7", "Thermometer", 223),
        Reading("2024-03-05T13:00:06.000000Z", "10.0.0.7", "Potentiometer", 10),
        Reading("2024-03-05T13:00:07.000000Z", "10.0.0.7", "Thermometer", 224),
        Row("2024-03-05T13:00:08.000000Z", "10.0.0.7", std::nullopt, "unknown-greeting",
            std::nullopt, false),
        Row("2024-03-05T13:00:09.000000Z", "10.0.0.8", 2, "greeting"),
        Reading("2024-03-05T13:00:11.000000Z", "10.0.0.8", "Potentiometer", 65535),
    });
    SqliteStore reader((dir / "s.db").string(), MessageStore::Mode::kRead);
    const auto devices = Summarize(reader);
    ASSERT_EQ(devices.size(), 2u);
    const DeviceSummary& a = devices[0];
    EXPECT_EQ(a.device, "10.0.0.7");
    EXPECT_EQ(a.firstStored, "2024-03-05T13:00:00.000000Z");
    // The greatest time, not that of the device's last inserted row, which is 13:00:08.
    EXPECT_EQ(a.lastSeen, "2024-03-05T13:00:10.250000Z");
    ASSERT_TRUE(a.count);
    EXPECT_EQ(a.count->value, 2);
    EXPECT_EQ(a.readings.at("Thermometer").value, 224);
    EXPECT_EQ(a.readings.at("Potentiometer").value, 10);
    ASSERT_TRUE(a.clockOffset);
    // 1709643610 is 13:00:10 UTC and the message was received at 13:00:10.25, so device time minus
    // received time is -0.25 s.
    EXPECT_DOUBLE_EQ(*a.clockOffset, -0.25);
    EXPECT_EQ(a.clockAt, "2024-03-05T13:00:10.250000Z");
    // 4 on channel 0, 3 each on channels 1 and 2, and 1 without a channel make 11. The two invalid
    // ones are the count of 99 and the unknown greeting.
    EXPECT_EQ(a.messages, 11);
    EXPECT_EQ(a.invalid, 2);
    ASSERT_EQ(a.channels.size(), 4u);
    EXPECT_EQ(a.channels[0].channel, 0);
    EXPECT_EQ(a.channels[0].messages, 4);
    EXPECT_EQ(a.channels[0].invalid, 1);
    EXPECT_EQ(a.channels[1].messages, 3);
    EXPECT_EQ(a.channels[2].messages, 3);
    // Messages without a channel get an entry of their own, after the numbered channels.
    EXPECT_EQ(a.channels[3].channel, std::nullopt);
    EXPECT_EQ(a.channels[3].invalid, 1);
    const DeviceSummary& b = devices[1];
    // This device sent only a greeting and one reading, so its count and clock offset are absent
    // rather than zero.
    EXPECT_FALSE(b.count);
    EXPECT_FALSE(b.clockOffset);
    EXPECT_EQ(b.readings.at("Potentiometer").value, 65535);

    const std::string text = FormatSummary(devices);
    // The offset is printed with one decimal, and -0.25 comes out as -0.2; a negative offset reads
    // as the device being behind.
    for (const char* part :
         {"device 10.0.0.7\n", "  latest count    2                       at 2024-03-05T13:00:02",
          "  Thermometer     224 (raw counts)", "  clock offset    -0.2 s (device behind)",
          "  ch0                4         1\n", "  none               1         1\n",
          "  all               11         2\n", "device 10.0.0.8\n", "  latest count    none\n",
          "  clock offset    no time message\n"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << " missing in\n" << text;
    }
    EXPECT_EQ(FormatSummary({}), "no messages stored\n");
}

}  // namespace
}  // namespace quorvel::server
