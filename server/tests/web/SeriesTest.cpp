// /api/series: the buckets of one device's readings, from rows, from chunks and from the
// summaries that outlive their detail, on both database kinds.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/TimeBound.h"
#include "support/DatabaseKind.h"
#include "support/ServerRun.h"
#include "web/Series.h"
#include "wire/Checks.h"

namespace quorvel::server {
namespace {

using nlohmann::json;
using testing::Peer;
using testing::ServerRun;
using testing::WaitUntil;
using web::SeriesBuilder;
using web::SeriesQuery;

constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kDay = 1440 * kMinute;
constexpr std::int64_t kT0 = 1'700'000'000 * kSecond;  // on a whole minute

// A range of span microseconds from kT0; its end is exclusive, as the builder test below shows
// with a sample exactly there.
SeriesQuery Query(std::int64_t span, std::int64_t points) {
    SeriesQuery query;
    query.device = "10.0.0.2";
    query.label = "Thermometer";
    query.sinceMicros = kT0;
    query.untilMicros = kT0 + span;
    query.points = points;
    return query;
}

// The width is the span over the points, rounded up, so it is at least 1 µs even for 3 µs over
// 1000 points. A span of exactly an hour still gets its 3.6 s buckets; only past that is the width
// raised to a minute. In these cases whole chunks are taken just where the width is a minute or
// more.
TEST(SeriesBuilderTest, BucketsAreTheRangeOverThePointsAndAMinuteAtLeastPastAnHour) {
    struct Case {
        std::int64_t span, points, width;
        bool wholeChunks;
    } cases[] = {
        {10 * kMinute, 1000, 600'000, false},
        {10 * kMinute, 7, 85'714'286, true},  // rounded up: 7 buckets cover the range
        {60 * kMinute, 1000, 3'600'000, false},
        {2 * 60 * kMinute, 1000, kMinute, true},  // 7.2 s raised to a minute
        {30 * kDay, 1000, 2'592'000'000, true},
        {3, 1000, 1, false},
    };
    for (const Case& c : cases) {
        const SeriesBuilder builder(Query(c.span, c.points));
        EXPECT_EQ(builder.Width(), c.width) << c.span << " over " << c.points;
        EXPECT_EQ(builder.TakesWholeChunks(), c.wholeChunks) << c.span << " over " << c.points;
        // Division rounded up, so that a last partial bucket counts: ten minutes at 85'714'286 µs
        // make 7 buckets, two hours at a minute make 120.
        const std::int64_t buckets = (c.span + c.width - 1) / c.width;
        EXPECT_LE(buckets, c.points) << "no more buckets than points";
    }
}

// Four buckets of a minute, counted from the start of the range. Values arrive out of time order
// and in two units: the unit of the newest value in the range wins, and those in the other unit
// are only counted.
TEST(SeriesBuilderTest, SamplesAndSummariesMeetInTheirBucketsInTheNewestUnit) {
    SeriesBuilder builder(Query(4 * kMinute, 4));
    const std::optional<std::string> celsius = "°C";
    builder.AddSample(kT0 + 10 * kSecond, 20.5, celsius);
    builder.AddSample(kT0 - 1, 99, celsius);                                 // before the range
    builder.AddSample(kT0 + 4 * kMinute, 99, celsius);                       // at its end, outside
    // A summary begun before the range still counts, in the first bucket, whereas the single
    // sample 1 µs before it is dropped. The last argument tells whether the detail is still there;
    // only counts passed with false add to summarized, here 4 and not 14.
    builder.AddSummary(kT0 - 30 * kSecond, 10, 19, 21, 200, celsius, true);  // begun before
    builder.AddSummary(kT0 + 2 * kMinute, 4, 18, 25, 86, celsius, false);    // detail gone
    builder.AddSample(kT0 + 150 * kSecond, 22, celsius);
    builder.AddSample(kT0 + 30 * kSecond, 700, std::nullopt);  // raw counts, older
    // Finish leaves the builder usable: the test adds another sample afterwards and calls it
    // again.
    const SeriesBuilder::Result result = builder.Finish();
    EXPECT_EQ(result.unit, celsius);
    // The raw 700 at 30 s is older than the Celsius sample at 150 s, so it is left out of the
    // first bucket and counted here.
    EXPECT_EQ(result.otherUnits, 1);
    EXPECT_EQ(result.summarized, 4);
    // Minutes two and four received nothing and have no entry, rather than one with a count of
    // zero.
    ASSERT_EQ(result.buckets.size(), 2u);
    // One sample and a summary of ten: 1 + 10 = 11 values, 20.5 + 200 = 220.5. The sample lies
    // between the summary's 19 and 21, so those stay the extremes.
    const web::SeriesBucket& first = result.buckets.at(kT0);
    EXPECT_EQ(first.count, 11);
    EXPECT_EQ(first.min, 19);
    EXPECT_EQ(first.max, 21);
    EXPECT_DOUBLE_EQ(first.sum, 220.5);
    // The summary of four and the sample of 22 give 5 values and 86 + 22 = 108.
    const web::SeriesBucket& third = result.buckets.at(kT0 + 2 * kMinute);
    EXPECT_EQ(third.count, 5);
    EXPECT_EQ(third.min, 18);
    EXPECT_EQ(third.max, 25);
    EXPECT_DOUBLE_EQ(third.sum, 108);

    // A calibration added later: the newest values are the answer's.
    builder.AddSample(kT0 + 3 * kMinute, 650, std::nullopt);
    // The sample at three minutes is now the newest, so raw counts win and the 11 + 5 = 16 Celsius
    // values become the other units.
    EXPECT_EQ(builder.Finish().unit, std::nullopt);
    EXPECT_EQ(builder.Finish().otherUnits, 16);
}

// The accepted cases come first, 10000 points among them as the upper limit; 0 and 10001 lie just
// outside. The parameters are a multimap so that a repeated name reaches the parser and can be
// refused.
TEST(SeriesQueryTest, RefusesWhatIsNotAQuery) {
    const std::int64_t now = kT0;
    struct Case {
        std::multimap<std::string, std::string> params;
        std::string error;  // a part of it; "" when accepted
    } cases[] = {
        {{{"device", "a"}, {"label", "Thermometer"}}, ""},
        {{{"device", "a"}, {"label", "Potentiometer"}, {"since", "-30d"}, {"points", "10000"}}, ""},
        {{{"device", "a"}, {"kind", "time"}, {"since", "-365d"}}, ""},
        {{{"label", "Thermometer"}}, "device is needed"},
        {{{"device", "a"}}, "label is needed for readings"},
        {{{"device", "a"}, {"kind", "time"}, {"label", "Thermometer"}}, "time messages have none"},
        {{{"device", "a"}, {"kind", "count"}}, "\"count\" has no series"},
        {{{"device", "a"}, {"label", "count"}}, "unknown label \"count\""},
        {{{"device", "a"}, {"label", "Thermometer"}, {"points", "0"}}, "points: \"0\""},
        {{{"device", "a"}, {"label", "Thermometer"}, {"points", "10001"}}, "from 1 to 10000"},
        {{{"device", "a"}, {"label", "Thermometer"}, {"points", "1e3"}}, "points: \"1e3\""},
        {{{"device", "a"}, {"label", "Thermometer"}, {"since", "yesterday"}},
         "since: \"yesterday\""},
        {{{"device", "a"}, {"label", "Thermometer"}, {"since", "-1h"}, {"until", "-2h"}},
         "since: must be before until"},
        {{{"device", "a"}, {"device", "b"}, {"label", "Thermometer"}}, "given more than once"},
        {{{"device", "a"}, {"label", "Thermometer"}, {"limit", "5"}},
         "unknown parameter \"limit\""},
    };
    for (const Case& c : cases) {
        const web::ParsedSeriesQuery parsed = web::ParseSeriesQuery(c.params, now);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed.query) << parsed.error;
        } else {
            EXPECT_FALSE(parsed.query);
            EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
        }
    }
    // Only the device and label are given. Passing now in, rather than reading a clock, lets the
    // default range be compared exactly.
    const auto defaults = web::ParseSeriesQuery({{"device", "a"}, {"label", "Thermometer"}}, now);
    ASSERT_TRUE(defaults.query);
    EXPECT_EQ(defaults.query->untilMicros, now);
    EXPECT_EQ(defaults.query->sinceMicros, now - 10 * kMinute);
    EXPECT_EQ(defaults.query->points, 1000);
}

// The server on one database kind, its readings sent once and packed and pruned by the test.
class SeriesServerTest : public ::testing::TestWithParam<const char*> {
  protected:
    // A skip or a failed assertion here keeps the test body from running, so the tests can use
    // server_ and http_ unchecked. Packing by age is off, so rows stay rows until a test runs
    // pack. The calibration is a factor and an offset: a raw 400 reads 400 * 0.1 - 20 = 20 °C.
    void SetUp() override {
        const std::string db = testing::DatabaseOfKind(GetParam(), dir_, "q.db");
        if (db.empty()) GTEST_SKIP() << "built without PostgreSQL";
        server_ = std::make_unique<ServerRun>(
            ServerRun::Database{db},
            std::vector<std::string>{"--quiet", "--http", "127.0.0.1:0", "--pack-after", "off",
                                     "--calibrate", "Thermometer=°C:0.1:-20"});
        ASSERT_NE(server_->WebPort(), 0) << server_->Log();
        http_ = std::make_unique<httplib::Client>("127.0.0.1", server_->WebPort());
        http_->set_connection_timeout(std::chrono::seconds(5));
    }

    // Status, newline and body in one string, so that a failure message shows them all; "failed"
    // stands for no answer and cannot be taken for a status.
    std::string Get(const std::string& path) {
        const auto res = http_->Get(path.c_str());
        if (!res) return "failed";
        return std::to_string(res->status) + "\n" + res->body;
    }

    // The device is the loopback address the tests' peers connect from. The first four characters
    // are the status and its newline, and the JSON begins after them.
    json Series(const std::string& query) {
        const std::string answer = Get("/api/series?device=127.0.0.1&" + query);
        EXPECT_EQ(answer.substr(0, 4), "200\n") << answer;
        return answer.substr(0, 4) == "200\n" ? json::parse(answer.substr(4)) : json();
    }

    // Runs a command of the server program on the database the running server has open, so the
    // next query sees its effect. A failed assertion marks the test failed but returns only from
    // here, not from the caller.
    void Run(const std::vector<std::string>& command) {
        std::vector<std::string> argv = {QUORVEL_SERVER_PATH};
        argv.insert(argv.end(), command.begin(), command.end());
        argv.insert(argv.end(), {"--db", server_->DbPath()});
        testsupport::Process run(testsupport::TargetCommand(argv));
        ASSERT_EQ(testing::ExitCode(run), 0) << run.Err();
    }

    // Declared first so that it is destroyed last: the client and then the server go before the
    // directory the database may lie in.
    testsupport::TempDir dir_;
    std::unique_ptr<ServerRun> server_;
    std::unique_ptr<httplib::Client> http_;
};

// Lets a test check that no reading was lost or counted twice, without knowing how many buckets
// the readings fell into.
std::int64_t TotalCount(const json& series) {
    std::int64_t total = 0;
    for (const json& bucket : series["buckets"]) total += bucket["count"].get<std::int64_t>();
    return total;
}

// The same four queries are asked three times: of rows, after pack, and after prune. The order
// matters, since the first answers are the reference for the second, and prune removes the detail
// they were made from.
TEST_P(SeriesServerTest, TheSameBucketsFromRowsAndFromChunksAndCountsFromSummariesAlone) {
    Peer two(server_->Port());
    std::vector<std::string> messages{"TWO\n"};
    for (int i = 0; i < 200; ++i) {
        // The product is taken first, then the remainder: i * 3 reaches 597 at most, so the values
        // run from 100 to 697 without wrapping.
        messages.push_back("Potentiometer" + std::to_string(100 + i * 3 % 700));
        // Raw 400 to 449, four times over, which the calibration turns into 20 to 24.9 °C.
        messages.push_back("Thermometer" + std::to_string(400 + i % 50));
    }
    messages.push_back("Thermometer0400x");  // invalid: in no bucket
    ASSERT_TRUE(two.SendMessages(messages));
    // 402 rows: the greeting, 400 readings and the invalid message, which is stored as a row too.
    ASSERT_TRUE(WaitUntil([&] { return server_->Rows().size() == messages.size(); }));
    const auto rows = server_->Rows();
    // The ranges are built from the receive times the server stored, not from the test's own
    // clock.
    const std::int64_t first = *ParseUtcMicros(rows.front().receivedAt);
    const std::int64_t last = *ParseUtcMicros(rows.back().receivedAt);
    // Fine buckets over the seconds the messages took, and whole chunks over days.
    const std::string fine = "since=" + FormatUtcMicros(first - kSecond) +
                             "&until=" + FormatUtcMicros(last + kSecond) + "&points=5";
    // At least four days over two points make buckets of two days or more. The range starts a day
    // before the first reading, so the first bucket reaches at least a day past it and holds them
    // all.
    const std::string coarse = "since=" + FormatUtcMicros(first - kDay) +
                               "&until=" + FormatUtcMicros(last + 3 * kDay) + "&points=2";
    // The order is relied on below: index 1 is the coarse Potentiometer query and index 3 the
    // coarse Thermometer one.
    const std::vector<std::string> queries = {
        "label=Potentiometer&" + fine, "label=Potentiometer&" + coarse, "label=Thermometer&" + fine,
        "label=Thermometer&" + coarse};

    std::vector<json> before;
    for (const auto& query : queries) before.push_back(Series(query));
    ASSERT_EQ(before.size(), 4u);
    for (const json& series : before) EXPECT_EQ(TotalCount(series), 200) << series.dump();
    // What the rows say, by hand: one bucket holds every reading of the coarse range.
    ASSERT_EQ(before[1]["buckets"].size(), 1u);
    // Only the Thermometer is calibrated, so the Potentiometer's values are raw counts without a
    // unit.
    EXPECT_EQ(before[1]["unit"], nullptr);
    EXPECT_EQ(before[1]["buckets"][0]["min"], 100);
    EXPECT_EQ(before[1]["buckets"][0]["max"], 697);
    // The raw mean of 400 to 449 is 424.5, and 424.5 * 0.1 - 20 = 22.45.
    const json& celsius = before[3]["buckets"][0];
    EXPECT_EQ(before[3]["unit"], "°C");
    EXPECT_DOUBLE_EQ(celsius["min"].get<double>(), 20);
    EXPECT_DOUBLE_EQ(celsius["max"].get<double>(), 24.9);
    EXPECT_NEAR(celsius["mean"].get<double>(), 22.45, 1e-9);
    const std::string csvBefore = Get("/api/series.csv?device=127.0.0.1&label=Thermometer&" + fine);
    // The 36 characters are the status line (4), the header line (30) and the "20" that begins the
    // first bucket's year.
    EXPECT_EQ(csvBefore.substr(0, 36), "200\nstart,count,min,mean,max,unit\n20") << csvBefore;

    // A bound far past the receive times, so that all the rows are packed, however recent.
    Run({"pack", "--before", "2100-01-01"});
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const json after = Series(queries[i]);
        // Must hold before the loop below, which indexes both answers by the same b.
        ASSERT_EQ(after["buckets"].size(), before[i]["buckets"].size()) << queries[i];
        for (std::size_t b = 0; b < after["buckets"].size(); ++b) {
            const json& was = before[i]["buckets"][b];
            const json& is = after["buckets"][b];
            EXPECT_EQ(is["start"], was["start"]) << queries[i];
            EXPECT_EQ(is["count"], was["count"]) << queries[i];
            EXPECT_EQ(is["min"], was["min"]) << queries[i];
            EXPECT_EQ(is["max"], was["max"]) << queries[i];
            // Sums of scaled values in another order may differ in their last bit.
            EXPECT_NEAR(is["mean"].get<double>(), was["mean"].get<double>(), 1e-9) << queries[i];
        }
        EXPECT_EQ(after["unit"], before[i]["unit"]);
        // Packed readings still have their detail, so none count as summarized even where a whole
        // chunk's summary may answer.
        EXPECT_EQ(after["summarized"], 0);
    }

    // --keep's work: the detail goes, the summaries stay and are said to be all there is.
    Run({"prune", "--before", "2100-01-01"});
    // Buckets are no longer compared one by one: a summary goes whole into one bucket, so the fine
    // ranges may spread the readings differently. The totals must still be 200, all of them from
    // summaries.
    for (const auto& query : queries) {
        const json pruned = Series(query);
        EXPECT_EQ(TotalCount(pruned), 200) << query << pruned.dump();
        EXPECT_EQ(pruned["summarized"], 200) << query;
    }
    EXPECT_EQ(Series("label=Thermometer&" + coarse)["buckets"][0]["max"], 24.9);
}

// For kind=time the values are seconds by which the device's clock is ahead of the receive time.
// They need the message itself, so unlike readings they do not outlive the detail.
TEST_P(SeriesServerTest, TheClockOffsetFromRowsAndFromChunksAndNoneWithoutDetail) {
    Peer one(server_->Port());
    std::vector<std::string> messages{"ONE\n"};
    // A device clock 3 s ahead, in whole seconds, its messages sent at once.
    const std::int64_t ahead = NowMicros() / kSecond + 3;
    // All twenty carry the same second, so the offset shrinks a little with each later receive
    // time.
    for (int i = 0; i < 20; ++i) messages.push_back(*ClientTimeText(ahead, 60));
    ASSERT_TRUE(one.SendMessages(messages));
    ASSERT_TRUE(WaitUntil([&] { return server_->Rows().size() == messages.size(); }));
    const auto rows = server_->Rows();
    const std::int64_t first = *ParseUtcMicros(rows.front().receivedAt);
    const std::int64_t last = *ParseUtcMicros(rows.back().receivedAt);
    const std::string fine = "kind=time&since=" + FormatUtcMicros(first - kSecond) +
                             "&until=" + FormatUtcMicros(last + kSecond) + "&points=2";
    const std::string coarse = "kind=time&since=" + FormatUtcMicros(first - kDay) +
                               "&until=" + FormatUtcMicros(last + 3 * kDay) + "&points=2";
    // The bounds are checked in each bucket, so they hold whether the fine range puts the messages
    // in one or in both.
    for (const std::string& query : {fine, coarse}) {
        const json series = Series(query);
        EXPECT_EQ(TotalCount(series), 20) << series.dump();
        EXPECT_EQ(series["unit"], "s");
        EXPECT_EQ(series["label"], nullptr);
        for (const json& bucket : series["buckets"]) {
            // Each message spans the second the device sent: 2 to 3 s ahead of the receive
            // time (less what sending took), up to a second more.
            const double low = bucket["min"].get<double>();
            const double high = bucket["max"].get<double>();
            EXPECT_GT(low, 1.5) << series.dump();
            EXPECT_LE(low, 3.0) << series.dump();
            // The lowest value is the start of the second against the latest receive time, the
            // highest its end against the earliest. The difference is therefore one second plus
            // the time between those two messages.
            EXPECT_GE(high - low, 1.0) << series.dump();
            EXPECT_LT(high - low, 1.5) << series.dump();
        }
    }
    // The coarse range puts all twenty in one bucket, so packing is checked on a single set of
    // figures.
    const json before = Series(coarse);
    Run({"pack", "--before", "2100-01-01"});
    const json after = Series(coarse);
    ASSERT_EQ(after["buckets"].size(), before["buckets"].size());
    for (std::size_t b = 0; b < after["buckets"].size(); ++b) {
        EXPECT_EQ(after["buckets"][b]["count"], before["buckets"][b]["count"]);
        EXPECT_EQ(after["buckets"][b]["min"], before["buckets"][b]["min"]);
        EXPECT_EQ(after["buckets"][b]["max"], before["buckets"][b]["max"]);
        EXPECT_NEAR(after["buckets"][b]["mean"].get<double>(),
                    before["buckets"][b]["mean"].get<double>(), 1e-9);
    }
    // A summary holds no offset: without the detail the messages are counted, not shown.
    Run({"prune", "--before", "2100-01-01"});
    // The range is the one that showed twenty messages before the prune, so the empty answer comes
    // from the lost detail and not from the query.
    const json pruned = Series(coarse);
    EXPECT_TRUE(pruned["buckets"].empty()) << pruned.dump();
    EXPECT_EQ(pruned["without_detail"], 20);
}

// Runs both tests once per database kind, with the kind as the suffix of the test's name; SetUp
// skips the PostgreSQL ones where it is not built in.
INSTANTIATE_TEST_SUITE_P(Databases, SeriesServerTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quorvel::server
