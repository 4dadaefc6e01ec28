/*
 * Checks how a byte stream is cut into NUL-terminated messages, whatever the sizes of the reads
 * that deliver it. Chunks go into a StreamFramer, which calls a sink for each frame and keeps an
 * unfinished tail for the next read. An over-long message or a sink that returns false stops the
 * framer, and bytes after that point are only counted. The table checks the frames along with this
 * leftover state, and separate tests cover splitting, declining and taking the tail.
 */
#include "wire/Framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::server {
namespace {

using namespace std::string_literals;

// Holds its own copy of the bytes, so the record doesn't rely on the frame once the sink has
// returned.
struct Seen {
    FrameType type;
    std::string bytes;
    bool operator==(const Seen& o) const { return type == o.type && bytes == o.bytes; }
};

void PrintTo(const Seen& seen, std::ostream* os) {
    *os << (seen.type == FrameType::kMessage ? "message" : "over-long") << " \"" << seen.bytes
        << "\"";
}

Seen Msg(std::string bytes) { return {FrameType::kMessage, std::move(bytes)}; }
Seen Long(std::string bytes) { return {FrameType::kOverLong, std::move(bytes)}; }

// Feeds the chunks in order and records every frame.
std::vector<Seen> FeedAll(StreamFramer& framer, const std::vector<std::string>& chunks) {
    std::vector<Seen> seen;
    for (const std::string& chunk : chunks) {
        framer.Feed(chunk, [&seen](const Frame& frame) {
            seen.push_back({frame.type, std::string(frame.bytes)});
            // True asks for the next frame; false would stop the stream.
            return true;
        });
    }
    return seen;
}

// Besides the frames, a row gives the state after the last chunk: the unterminated tail, whether
// framing has stopped, and how many bytes were dropped since.
struct FramerCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Seen> frames;
    std::string pending;
    bool stopped;
    std::size_t discarded;
};

void PrintTo(const FramerCase& c, std::ostream* os) { *os << c.name; }

class FramerTable : public ::testing::TestWithParam<FramerCase> {};

TEST_P(FramerTable, FramesChunksAsExpected) {
    const FramerCase& c = GetParam();
    StreamFramer framer;
    // Feeding has to come first, as the three checks below read the state it leaves behind.
    EXPECT_EQ(FeedAll(framer, c.chunks), c.frames);
    EXPECT_EQ(framer.Pending(), c.pending);
    EXPECT_EQ(framer.Stopped(), c.stopped);
    EXPECT_EQ(framer.Discarded(), c.discarded);
}

// The longest message that still fits, and the shortest that doesn't, both without the NUL.
const std::string k255(255, 'x');
const std::string k256(256, 'x');

// A message of 255 bytes waits for its NUL, while byte 256 makes it over-long at once, even if a
// NUL comes next; that NUL is then the 1 discarded byte. In the case that discards 13, "1" and its
// NUL give 2, the greeting with its NUL 6, and "more" with its NUL 5. Literals are broken after \0
// because a digit directly behind it would be read as part of an octal escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, FramerTable,
    ::testing::Values(
        FramerCase{"SeveralInOneRead",
                   {"ZERO\n\0"
                    "1\0"
                    "-3\0"s},
                   {Msg("ZERO\n"), Msg("1"), Msg("-3")},
                   "",
                   false,
                   0},
        FramerCase{
            "NulStraightAfterGreeting", {"TWO\n\0\0"s}, {Msg("TWO\n"), Msg("")}, "", false, 0},
        FramerCase{"EmptyMessagesOnly", {"\0\0"s}, {Msg(""), Msg("")}, "", false, 0},
        FramerCase{"UnterminatedTailStaysPending",
                   {"1\0"
                    "22"s,
                    "3"},
                   {Msg("1")},
                   "223",
                   false,
                   0},
        FramerCase{"MessageOfMaximumLength", {k255 + "\0"s}, {Msg(k255)}, "", false, 0},
        FramerCase{"MaximumLengthWithoutNulYet", {k255}, {}, k255, false, 0},
        FramerCase{"OverLongInOneRead", {k256}, {Long(k256)}, "", true, 0},
        FramerCase{"OverLongAcrossReads", {k255, "x"}, {Long(k256)}, "", true, 0},
        FramerCase{"NulJustTooLate", {k256 + "\0"s}, {Long(k256)}, "", true, 1},
        FramerCase{"BytesAfterFramingErrorAreCountedNotFramed",
                   {"ONE\n\0"s + k256 +
                        "1\0"
                        "ZERO\n\0"s,
                    "more\0"s},
                   {Msg("ONE\n"), Long(k256)},
                   "",
                   true,
                   13},
        FramerCase{"NonPrintableBytesPassThrough",
                   {"\x01\xff\n\t\0"s},
                   {Msg("\x01\xff\n\t")},
                   "",
                   false,
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

// A stream split anywhere, or fed byte by byte, frames exactly as when read whole.
TEST(StreamFramer, SplitAtEveryByteFramesAsWhole) {
    const std::string stream =
        "ZERO\n\0"
        "2147483647\0"
        "\0"
        "Potentiometer666\0"
        "Ther"s;
    StreamFramer whole;
    const std::vector<Seen> expected = FeedAll(whole, {stream});
    // Greeting, number, empty message and reading; "Ther" has no NUL and stays pending.
    ASSERT_EQ(expected.size(), 4u);
    // The cut runs from 0 to the full size, so an empty first or second chunk is covered as well.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        StreamFramer framer;
        EXPECT_EQ(FeedAll(framer, {stream.substr(0, cut), stream.substr(cut)}), expected)
            << "cut at " << cut;
        EXPECT_EQ(framer.Pending(), "Ther") << "cut at " << cut;
    }
    // One chunk per byte, the most reads this stream can be split into without empty ones.
    std::vector<std::string> bytes;
    for (const char c : stream) bytes.emplace_back(1, c);
    StreamFramer framer;
    EXPECT_EQ(FeedAll(framer, bytes), expected);
}

TEST(StreamFramer, SinkThatDeclinesStopsTheStream) {
    StreamFramer framer;
    std::vector<std::string> seen;
    framer.Feed(
        "BAD\0"
        "1\0"
        "2\0"s,
        [&seen](const Frame& frame) {
            seen.emplace_back(frame.bytes);
            return false;
        });
    EXPECT_EQ(seen, std::vector<std::string>{"BAD"});
    EXPECT_TRUE(framer.Stopped());
    // The declined frame and its NUL don't count; "1" and "2" with their NULs make the 4.
    EXPECT_EQ(framer.Discarded(), 4u);
}

TEST(StreamFramer, TakePendingHandsOverAndClears) {
    StreamFramer framer;
    FeedAll(framer, {"Thermo"});
    EXPECT_EQ(framer.TakePending(), "Thermo");
    EXPECT_EQ(framer.Pending(), "");
    // Only "meter1" comes out: had the taken bytes stayed in the buffer, this would read
    // "Thermometer1".
    EXPECT_EQ(FeedAll(framer, {"meter1\0"s}), std::vector<Seen>{Msg("meter1")});
}

}  // namespace
}  // namespace quorvel::server
