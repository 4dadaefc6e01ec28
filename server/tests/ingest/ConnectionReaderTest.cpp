/*
 * Feeds byte streams to a ConnectionReader in memory, with no socket, and checks where the streams
 * may be cut and what is stored when they end. Each table-driven test builds its own reader, feeds
 * it a first piece to set its state, then asks about the bytes that would come next or ends the
 * stream. Rows and log lines come back through callbacks into vectors beside the reader.
 */
#include "ingest/ConnectionReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::server {
namespace {

using namespace std::string_literals;

// The callbacks capture this, so a Reader must stay where it was built. The vectors are declared
// before the reader so that they exist before it and outlive it.
struct Reader {
    std::vector<MessageRow> rows;
    std::vector<std::string> log;
    ConnectionReader reader{"127.0.0.9:4000", "127.0.0.9",
                            [this](MessageRow row) { rows.push_back(std::move(row)); },
                            [this](const std::string& line) { log.push_back(line); }};
};

struct BoundaryCase {
    const char* name;
    std::string before;  // fed first
    std::string next;    // what would come next
    std::size_t take;
};

class BoundaryTest : public ::testing::TestWithParam<BoundaryCase> {};

// Taking BoundaryPrefix of what comes next leaves no message open.
TEST_P(BoundaryTest, TakesUpToAMessageBoundary) {
    const BoundaryCase& c = GetParam();
    Reader r;
    r.reader.Feed(c.before);
    EXPECT_EQ(r.reader.BoundaryPrefix(c.next), c.take);
    r.reader.Feed(std::string_view(c.next).substr(0, c.take));
    // With a take of 0 an open message may rightly stay pending, as the 250 bytes of
    // open_message_short_of_over_long do.
    if (c.take > 0) {
        EXPECT_EQ(r.reader.PendingBytes(), 0u);
    }
}

// The s suffix keeps the embedded NULs; a plain literal would end at the first. In "1\0002\0003"
// each \000 is one NUL, so the text is 5 bytes and the last NUL ends the first 4. "ZERO\n\0" and
// "4" are separate literals because \04 would be a single octal escape. The over-long cases
// bracket the limit: 255 open bytes are still waited on, 260 are taken whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundaryTest,
    ::testing::Values(BoundaryCase{"up_to_the_last_nul", "ZERO\n\0"s, "1\0002\0003"s, 4},
                      BoundaryCase{"no_nul_yet", "ZERO\n\0"s, "12"s, 0},
                      BoundaryCase{"finishes_the_open_message",
                                   "ZERO\n\0"
                                   "4"s,
                                   "2\0007"s, 2},
                      BoundaryCase{"over_long_ends_the_stream", "", std::string(300, 'a'), 300},
                      BoundaryCase{"open_message_grows_over_long", std::string(250, 'a'),
                                   std::string(10, 'b'), 10},
                      BoundaryCase{"open_message_short_of_over_long", std::string(250, 'a'),
                                   std::string(5, 'b'), 0},
                      BoundaryCase{"a_dead_stream_takes_all", "\xff\0"s, "xyz"s, 3}),
    [](const ::testing::TestParamInfo<BoundaryCase>& info) {
        return std::string(info.param.name);
    });

struct StopCase {
    const char* name;
    std::string before;
    std::string next;
    std::size_t left;  // what the stop still lets the connection take
    std::size_t take;
};

class StopTakeTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopTakeTest, TakesWithinTheBudgetToABoundary) {
    const StopCase& c = GetParam();
    Reader r;
    r.reader.Feed(c.before);
    EXPECT_EQ(r.reader.StopTake(c.next, c.left), c.take);
}

// The budget may be overrun to finish a message: 4 bytes of 11, 22, 33 end inside 22, so the take
// runs to its NUL at 6. With no budget, only a message already open is finished, and only if its
// NUL is there.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopTakeTest,
    ::testing::Values(
        StopCase{"budget_cuts_inside_a_message", "ZERO\n\0"s, "11\00022\00033\0"s, 4, 6},
        StopCase{"budget_ends_on_a_boundary", "ZERO\n\0"s, "11\00022\00033\0"s, 3, 3},
        StopCase{"budget_beyond_what_is_there", "ZERO\n\0"s, "11\00022\0003"s, 100, 6},
        StopCase{"no_budget_finishes_the_open_message",
                 "ZERO\n\0"
                 "4"s,
                 "2\0007\0"s, 0, 2},
        StopCase{"no_budget_nothing_open", "ZERO\n\0"s, "2\0007\0"s, 0, 0},
        StopCase{"no_budget_rest_not_come",
                 "ZERO\n\0"
                 "4"s,
                 "2"s, 0, 0}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

struct EndCase {
    const char* name;
    std::string fed;
    StreamEnd how;
    std::string kind;  // of the last row; empty: no row for the end
    std::string fault;
};

class EndTest : public ::testing::TestWithParam<EndCase> {};

// Who ended the stream decides how an open message is kept.
TEST_P(EndTest, AnOpenMessageIsKeptAsItsEndSays) {
    const EndCase& c = GetParam();
    Reader r;
    r.reader.Feed(c.fed);
    // Rows completed by Feed, such as the greeting, are counted first, so that only what End adds
    // is judged.
    const std::size_t before = r.rows.size();
    // The reason is passed in every case, but only kNoGreeting expects it as the row's fault; the
    // other ends have their own texts.
    r.reader.End(c.how, "no greeting within 10 s");
    if (c.kind.empty()) {
        EXPECT_EQ(r.rows.size(), before);
        return;
    }
    // Must be an ASSERT: back() below needs a row to exist.
    ASSERT_EQ(r.rows.size(), before + 1);
    EXPECT_EQ(r.rows.back().kind, c.kind);
    EXPECT_EQ(r.rows.back().fault, c.fault);
    EXPECT_FALSE(r.rows.back().valid);
    EXPECT_EQ(r.rows.back().raw, "Therm");
    EXPECT_EQ(r.rows.back().device, "127.0.0.9");
    EXPECT_EQ(r.reader.PendingBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndTest,
    ::testing::Values(EndCase{"peer", "TWO\n\0Therm"s, StreamEnd::kPeer, "unterminated",
                              "connection ended inside a message"},
                      EndCase{"no_greeting", "Therm", StreamEnd::kNoGreeting, "unterminated",
                              "no greeting within 10 s"},
                      EndCase{"server_stop", "TWO\n\0Therm"s, StreamEnd::kServerStop, "cut-by-stop",
                              "the server stopped before the message's NUL came"},
                      EndCase{"nothing_open", "TWO\n\0Thermometer1\0"s, StreamEnd::kServerStop, "",
                              ""}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::server
