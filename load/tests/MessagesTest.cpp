#include "Messages.h"

#include <gtest/gtest.h>

#include "wire/Checks.h"

namespace quorvel::load {
namespace {

constexpr std::int64_t kStart = 1709647629;  // Tue, 05 Mar 2024 14:07:09 UTC

TEST(Greeting, NamesEachChannelAsTheServerExpects) {
    for (int channel = 0; channel < kChannels; ++channel) {
        EXPECT_EQ(server::ParseGreeting(Greeting(channel)), channel);
    }
}

struct SeqCase {
    int channel;
    std::uint64_t seq;
    const char* text;
};

void PrintTo(const SeqCase& c, std::ostream* os) { *os << "ch" << c.channel << " seq " << c.seq; }

class SeqTable : public ::testing::TestWithParam<SeqCase> {};

// Each message is valid for the server, and the row it parses to leads back to its number.
TEST_P(SeqTable, MessageIsValidAndGivesBackItsNumber) {
    const SeqCase& c = GetParam();
    const std::string text = MessageText(c.channel, c.seq, kStart);
    EXPECT_EQ(text, c.text);
    const server::CheckedMessage checked = server::CheckMessage(c.channel, text);
    ASSERT_TRUE(checked.valid) << checked.fault;
    const std::optional<std::string_view> label =
        checked.label ? std::optional<std::string_view>(*checked.label) : std::nullopt;
    // Expected at the number itself, and a little before it (a few lost on the way).
    EXPECT_EQ(SeqOfRow(c.channel, label, checked.value, c.seq, kStart), c.seq);
    const std::uint64_t before = c.seq >= 6 ? c.seq - 6 : 0;
    EXPECT_EQ(SeqOfRow(c.channel, label, checked.value, before, kStart), c.seq);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeqTable,
    ::testing::Values(
        SeqCase{0, 0, "0"}, SeqCase{0, 41, "41"}, SeqCase{0, 2147483647, "2147483647"},
        SeqCase{1, 0, "Tue, 05 Mar 2024 14:07:09 +0000"},
        // One second a message: a day later, a year later.
        SeqCase{1, 86400, "Wed, 06 Mar 2024 14:07:09 +0000"},
        SeqCase{1, 86400 * 365, "Wed, 05 Mar 2025 14:07:09 +0000"}, SeqCase{2, 0, "Potentiometer0"},
        SeqCase{2, 1, "Thermometer1"}, SeqCase{2, 65535, "Thermometer65535"},
        // Past the 16-bit range the value wraps, the label still alternates.
        SeqCase{2, 65536, "Potentiometer0"}, SeqCase{2, 65536 * 3 + 7, "Thermometer7"}));

TEST(SeqOfRow, RejectsRowsThatAreNoMessageOfOurs) {
    // A reading whose label does not match its value's parity.
    EXPECT_EQ(SeqOfRow(2, std::string_view("Thermometer"), 4, 0, kStart), std::nullopt);
    EXPECT_EQ(SeqOfRow(2, std::nullopt, 4, 0, kStart), std::nullopt);
    EXPECT_EQ(SeqOfRow(0, std::nullopt, -3, 0, kStart), std::nullopt);
    EXPECT_EQ(SeqOfRow(0, std::nullopt, std::nullopt, 0, kStart), std::nullopt);
    // A time before the run's first.
    EXPECT_EQ(SeqOfRow(1, std::nullopt, kStart - 1, 0, kStart), std::nullopt);
}

TEST(SeqOfRow, ReadingsResolveToTheFirstCandidateFromTheExpectedNumber) {
    // Value 2 after 65540 messages: 65538, not 2 (which was long ago).
    EXPECT_EQ(SeqOfRow(2, std::string_view("Potentiometer"), 2, 65540, kStart), 131074u);
    EXPECT_EQ(SeqOfRow(2, std::string_view("Potentiometer"), 2, 65538, kStart), 65538u);
}

}  // namespace
}  // namespace quorvel::load
