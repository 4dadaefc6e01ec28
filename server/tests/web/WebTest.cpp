// The web view of the quorvel-server program: its endpoints over HTTP on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/ExportReader.h"
#include "support/ServerRun.h"
#include "web/MessageQuery.h"

namespace quorvel::server {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::CountOf;
using testing::Peer;
using testing::ServerRun;
using testing::WaitUntil;

// As a reading this has no known label, so it is stored as invalid with its raw bytes. JSON needs
// no escape for any of its characters, so tests can search for it as it stands.
const std::string kMarkup = "<img src=x onerror=alert(1)>";

// The value of one sample line of /metrics ("name{labels} value"), or -1.
double MetricValue(const std::string& text, const std::string& sample) {
    // The newline before and the space after make the whole sample name match, not a part of a
    // longer one. The value begins after both, hence the 2, and stod stops at the line's end:
    // "\nquorvel_batch_rows_total 9\n" gives 9.
    const auto at = text.find("\n" + sample + " ");
    // A missing sample is thus different from one that is 0, and an empty text, as from a failed
    // request, satisfies no expected count.
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + sample.size() + 2));
}

// Whether every sample has its value. The server reads its counters one after another,
// not as one snapshot: a close between two reads shows in one sample and not yet in the
// other. So a test waits for all the values a change makes together.
bool HasSamples(const std::string& text, const std::map<std::string, double>& expected) {
    for (const auto& [sample, value] : expected) {
        // The comparison is exact, which suits the whole-number counts that the tests expect.
        if (MetricValue(text, sample) != value) return false;
    }
    return true;
}

// A raw HTTP connection that asks for the live events and reads them as they come.
class EventStream {
  public:
    // Connects and sends the request at once, but does not wait for an answer. The subscription
    // may not exist yet when this returns, so tests wait for the subscriber metric before they
    // send messages.
    EventStream(std::uint16_t port, const std::string& query, int receiveBuffer = 0) {
        connection_ = std::make_unique<testsupport::Connection>(
            testsupport::ConnectToLoopback(port, "127.0.0.1"));
        // The buffer is made small before the request goes out, so no event can arrive while it
        // still has its default size.
        if (receiveBuffer > 0) {
            setsockopt(connection_->Fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                       sizeof receiveBuffer);
        }
        const std::string request =
            "GET /api/events" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // With MSG_NOSIGNAL a connection that is already closed gives an error here instead of a
        // SIGPIPE that would end the test program.
        send(connection_->Fd(), request.data(), request.size(), MSG_NOSIGNAL);
    }
    // Reads for the window and returns everything received so far.
    const std::string& Read(std::chrono::milliseconds window) {
        // The text is kept across calls, so an event that arrives in two pieces is still found
        // whole. The returned reference is to this growing text: copy it to keep one state.
        text_ += connection_->ReadFor(window);
        return text_;
    }
    bool Closed() const { return connection_->PeerClosed(); }

  private:
    std::unique_ptr<testsupport::Connection> connection_;
    std::string text_;
};

// Gives each test its own server with an empty database and an HTTP client for its web view. Tests
// that need other options start a ServerRun themselves.
class WebTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port; WebPort then tells which one it is.
        server_ = std::make_unique<ServerRun>(
            dir_, std::vector<std::string>{"--quiet", "--http", "127.0.0.1:0"});
        ASSERT_NE(server_->WebPort(), 0) << server_->Log();
        http_ = std::make_unique<httplib::Client>("127.0.0.1", server_->WebPort());
        // The default 300 ms is short for a server under a sanitizer on a busy machine.
        http_->set_connection_timeout(std::chrono::seconds(5));
    }

    // Fetches a path and checks status, content type and, by parsing, the body. These checks do
    // not stop the test: a request without an answer yields a null value, which the caller may go
    // on to use.
    json GetJson(const std::string& path, int status = 200) {
        auto res = http_->Get(path.c_str());
        EXPECT_TRUE(res) << path;
        if (!res) return json();
        EXPECT_EQ(res->status, status) << path << ": " << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << path;
        return json::parse(res->body);
    }

    // The metrics text, or nothing when the request failed (the callers wait and ask again).
    std::string Metrics() {
        const auto res = http_->Get("/metrics");
        return res && res->status == 200 ? res->body : std::string();
    }

    // Members are destroyed in reverse order: the client goes first, then the server, and the
    // directory with its database last.
    testsupport::TempDir dir_;
    std::unique_ptr<ServerRun> server_;
    std::unique_ptr<httplib::Client> http_;
};

TEST_F(WebTest, EndpointsShowTheStoredRowsAndDevices) {
    Peer zero(server_->Port());
    Peer two(server_->Port());
    Peer stranger(server_->Port(), "127.0.0.2");
    ASSERT_TRUE(zero.SendMessages({"ZERO\n", "1", "2", "x3"}));
    ASSERT_TRUE(two.SendMessages({"TWO\n", "Potentiometer10", "Thermometer20", kMarkup,
                                  "Potentiometer30", "Thermometer\"\\\x01"}));
    ASSERT_TRUE(stranger.SendMessages({"ONE\n"}));
    // 4 messages on channel 0, 6 on channel 2 and the stranger's greeting make 11 rows.
    ASSERT_TRUE(WaitUntil([&] { return server_->Rows().size() == 11; }));
    const auto stored = server_->Rows({"127.0.0.1", std::nullopt});

    // Devices: both, with their channels; 127.0.0.1 is connected on 0 and 2 only. The web view
    // learns of rows just after the database holds them: wait until it has each channel's last.
    const auto lastOf = [&](int channel) {
        std::string last;
        for (const MessageRow& row : stored) {
            if (row.channel == channel) last = row.receivedAt;
        }
        return last;
    };
    json devices;
    ASSERT_TRUE(WaitUntil([&] {
        devices = GetJson("/api/devices");
        const json& channels = devices["devices"][0]["channels"];
        // The size is tested first, because the elements of a const JSON array may be indexed only
        // where they exist.
        return channels.size() == 3 && channels[0]["last_message"] == lastOf(0) &&
               channels[2]["last_message"] == lastOf(2);
    })) << devices.dump();
    ASSERT_EQ(devices["devices"].size(), 2u) << devices.dump();
    const json& mine = devices["devices"][0];
    EXPECT_EQ(mine["device"], "127.0.0.1");
    // Channel 1 is listed although this device never used it; its entry just says that it is not
    // connected.
    ASSERT_EQ(mine["channels"].size(), 3u);
    EXPECT_EQ(mine["channels"][0]["connected"], true);
    EXPECT_EQ(mine["channels"][1]["connected"], false);
    EXPECT_EQ(mine["channels"][2]["connected"], true);
    // The "x3" on channel 0 is one invalid message; the markup and the Thermometer with odd bytes
    // are the two on channel 2. The device's own figure is their sum, 3.
    EXPECT_EQ(mine["channels"][0]["invalid_last_hour"], 1);
    EXPECT_EQ(mine["channels"][2]["invalid_last_hour"], 2);
    EXPECT_EQ(mine["invalid_last_hour"], 3);
    EXPECT_EQ(devices["devices"][1]["channels"][1]["connected"], true);

    // Messages: the same rows as the database, peer bytes escaped but not touched otherwise.
    const json all = GetJson("/api/messages?device=127.0.0.1");
    ASSERT_EQ(all["rows"].size(), stored.size());
    EXPECT_EQ(all["truncated"], false);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const json& row = all["rows"][i];
        EXPECT_EQ(row["id"], stored[i].id);
        EXPECT_EQ(row["received_at"], stored[i].receivedAt);
        EXPECT_EQ(row["kind"], stored[i].kind);
        EXPECT_EQ(row["valid"], stored[i].valid);
        // The view writes bytes as escaped text, so this undoes the escape before it compares them
        // with the stored ones.
        EXPECT_EQ(testing::Unescaped(row["raw"].get<std::string>()), stored[i].raw);
    }
    const auto res = http_->Get("/api/messages?device=127.0.0.1&valid=false&kind=reading");
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("\"raw\":\"" + kMarkup + "\""), std::string::npos) << res->body;
    EXPECT_NE(res->body.find(R"("raw":"Thermometer\\\"\\\\\\x01")"), std::string::npos)
        << res->body;
    const json invalid = json::parse(res->body);
    // The filters apply together: "x3" is invalid too, but it is no reading, so two rows remain.
    ASSERT_EQ(invalid["rows"].size(), 2u);
    EXPECT_EQ(invalid["rows"][0]["fault"], "reading: unknown label");

    // The newest rows within the limit, in order of arrival.
    const json newest = GetJson("/api/messages?device=127.0.0.1&kind=reading&limit=2");
    // Five readings match, so a limit of 2 leaves the last two and reports the cut. The older of
    // them, Potentiometer30, still comes first.
    ASSERT_EQ(newest["rows"].size(), 2u);
    EXPECT_EQ(newest["truncated"], true);
    EXPECT_EQ(newest["rows"][0]["raw"], "Potentiometer30");
    // since is inclusive, until exclusive.
    const std::string from = stored[2].receivedAt;
    const std::string to = stored[5].receivedAt;
    const json range = GetJson("/api/messages?device=127.0.0.1&since=" + from + "&until=" + to);
    // From row 2 up to but not including row 5 leaves rows 2, 3 and 4.
    ASSERT_EQ(range["rows"].size(), 3u);
    EXPECT_EQ(range["rows"][0]["id"], stored[2].id);
    EXPECT_TRUE(GetJson("/api/messages?device=10.9.9.9")["rows"].empty());
    // One row, not two: the Thermometer message with the odd bytes is invalid and does not count
    // under the label.
    EXPECT_EQ(GetJson("/api/messages?device=127.0.0.1&since=-1h&label=Thermometer")["rows"].size(),
              1u);
    // All rows are newer than an hour, so a bound of one hour ago leaves none.
    EXPECT_TRUE(GetJson("/api/messages?device=127.0.0.1&until=-1h")["rows"].empty());

    // The CSV download holds the same rows in the export's columns.
    const auto csv = http_->Get("/api/messages.csv?device=127.0.0.1");
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_NE(csv->get_header_value("Content-Disposition").find("quorvel-127.0.0.1.csv"),
              std::string::npos);
    // Compares whole rows after reading the CSV back, so quoting and escaping must bring back
    // every stored field.
    EXPECT_EQ(testing::RowsFromCsv(csv->body), stored);
}

TEST(WebUnits, CalibratedReadingsCarryTheirScaledValueAndUnit) {
    testsupport::TempDir dir;
    // The calibration covers Thermometer alone, so one run shows both cases: 223 times 0.1 is 22.3
    // °C, and Potentiometer stays raw.
    ServerRun server(dir,
                     {"--quiet", "--http", "127.0.0.1:0", "--calibrate", "Thermometer=°C:0.1:0"});
    ASSERT_NE(server.WebPort(), 0) << server.Log();
    httplib::Client http("127.0.0.1", server.WebPort());
    http.set_connection_timeout(std::chrono::seconds(5));
    EventStream events(server.WebPort(), "?device=127.0.0.1");
    // The stream must be subscribed before the readings are sent, or their rows could be stored
    // before it listens.
    ASSERT_TRUE(WaitUntil([&] {
        const auto res = http.Get("/metrics");
        return res && MetricValue(res->body, "quorvel_event_subscribers") == 1;
    }));

    Peer two(server.Port());
    ASSERT_TRUE(two.SendMessages({"TWO\n", "Thermometer223", "Potentiometer5"}));
    ASSERT_TRUE(WaitUntil([&] { return server.Rows().size() == 3; }));
    const auto stored = server.Rows();

    // JSON: the scaled value as a number, the unit as its own characters; null when raw.
    const auto res = http.Get("/api/messages?device=127.0.0.1&kind=reading");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // Searches the body's text, since parsing would hide how it is written: 22.3 without further
    // digits, and the degree sign as itself rather than as an escape.
    EXPECT_NE(res->body.find(R"("scaled":22.3,"unit":"°C"})"), std::string::npos) << res->body;
    const json rows = json::parse(res->body)["rows"];
    ASSERT_EQ(rows.size(), 2u) << res->body;
    EXPECT_EQ(rows[0]["label"], "Thermometer");
    EXPECT_EQ(rows[0]["scaled"], 22.3);
    EXPECT_EQ(rows[0]["unit"], "°C");
    // An uncalibrated reading keeps both fields in the JSON, as null.
    EXPECT_TRUE(rows[1]["scaled"].is_null()) << rows[1].dump();
    EXPECT_TRUE(rows[1]["unit"].is_null()) << rows[1].dump();

    // CSV: the export's columns, scaled and unit last.
    const auto csv = http.Get("/api/messages.csv?device=127.0.0.1");
    ASSERT_TRUE(csv);
    EXPECT_NE(csv->body.find(",Thermometer223,1,,0,22.3,°C\r\n"), std::string::npos) << csv->body;
    EXPECT_EQ(testing::RowsFromCsv(csv->body), stored);

    // Live events: a calibrated reading carries them at the end, a raw one stays short.
    ASSERT_TRUE(WaitUntil([&] {
        // Potentiometer was sent last, so once it is seen the Thermometer row should be in the
        // text as well.
        return events.Read(20ms).find("Potentiometer") != std::string::npos;
    })) << events.Read(0ms);
    const std::string text = events.Read(0ms);
    EXPECT_NE(text.find(R"("fault","scaled","unit"])"), std::string::npos) << text;
    // The two nulls stand for raw and fault, which a valid reading does not need. They are written
    // here to keep scaled and unit in their columns.
    EXPECT_NE(text.find(R"("Thermometer",223,true,null,null,22.3,"°C"])"), std::string::npos)
        << text;
    // The bracket right after true shows that the row ends there: the four columns that would be
    // empty are left off.
    EXPECT_NE(text.find(R"("Potentiometer",5,true])"), std::string::npos) << text;
}

// Packing beside the running server changes no answer: the newest rows within each limit, in
// order, with every filter, as JSON and CSV, and the time each channel was last heard from.
TEST(WebPacked, MessagesAndLastTimesAreTheSameAfterPacking) {
    testsupport::TempDir dir;
    // Automatic packing is off, so that rows are packed by the command below and not before the
    // first answers are taken.
    ServerRun server(dir, {"--quiet", "--http", "127.0.0.1:0", "--pack-after", "off", "--calibrate",
                           "Thermometer=°C:0.1:0"});
    ASSERT_NE(server.WebPort(), 0) << server.Log();
    httplib::Client http("127.0.0.1", server.WebPort());
    http.set_connection_timeout(std::chrono::seconds(5));
    Peer zero(server.Port());
    Peer two(server.Port());
    std::vector<std::string> counts{"ZERO\n"};
    std::vector<std::string> readings{"TWO\n"};
    // Counts run from -20 to 179, so negative ones are packed too; readings alternate between the
    // labels with values from 0 to 995.
    for (int i = 0; i < 200; ++i) {
        counts.push_back(std::to_string(i - 20));
        readings.push_back((i % 2 ? "Potentiometer" : "Thermometer") + std::to_string(i * 5));
        // True for i = 9, 49, 89, 129 and 169, so five rows that are not packed lie between the
        // packed ones, and answers must merge both in order.
        if (i % 40 == 9) readings.push_back("Thermometer007");  // stays a row
    }
    ASSERT_TRUE(zero.SendMessages(counts));
    ASSERT_TRUE(two.SendMessages(readings));
    // 201 messages on channel 0 and 206 on channel 2, greetings included: 407 rows.
    const std::size_t total = counts.size() + readings.size();
    ASSERT_TRUE(WaitUntil([&] { return server.Rows().size() == total; }));
    const auto stored = server.Rows();
    // Times of stored rows serve as bounds, so the ranges begin and end inside the data and the
    // edges fall on a row.
    const std::string middle = stored[stored.size() / 2].receivedAt;
    const std::string later = stored[stored.size() * 3 / 4].receivedAt;

    const std::vector<std::string> paths = {
        "/api/messages",
        "/api/messages?limit=7",
        "/api/messages?limit=250",
        "/api/messages?kind=reading&label=Thermometer&limit=30",
        "/api/messages?valid=false",
        "/api/messages?valid=true&limit=150",
        "/api/messages?device=127.0.0.1&kind=count&limit=19",
        "/api/messages?since=" + middle + "&limit=40",
        "/api/messages?until=" + later + "&limit=33",
        "/api/messages?since=" + middle + "&until=" + later,
        "/api/messages.csv",
        "/api/messages.csv?limit=13&kind=reading",
    };
    // Takes status and body of each path as one string. A request without an answer becomes
    // "failed", so the later comparison still has an entry for each path.
    const auto answers = [&] {
        std::vector<std::string> out;
        for (const auto& path : paths) {
            const auto res = http.Get(path.c_str());
            out.push_back(res ? std::to_string(res->status) + "\n" + res->body : "failed");
        }
        return out;
    };
    // Opens the database file anew at each call and asks it directly, without the server between.
    const auto lastTimes = [&] {
        std::string out;
        for (const auto& seen : web::ReadOnlyDatabase(server.DbPath()).LastMessages()) {
            out += seen.device + " " + std::to_string(seen.channel) + " " + seen.receivedAt + "\n";
        }
        return out;
    };
    const auto before = answers();
    const std::string lastBefore = lastTimes();
    // Skips "200\n", the four characters before the body. All 407 rows must be there, or the
    // comparison would say little.
    ASSERT_EQ(json::parse(before[0].substr(4))["rows"].size(), total);

    // Packs from a second process while the server has the same database open. The far date puts
    // all the rows before the bound.
    testsupport::Process pack(testsupport::TargetCommand(
        {QUORVEL_SERVER_PATH, "pack", "--db", server.DbPath(), "--before", "2100-01-01"}));
    ASSERT_EQ(testing::ExitCode(pack), 0) << pack.Err();
    // 400 is the 200 counts and 200 ordinary readings; the two greetings and the five
    // Thermometer007 rows make up the rest of the 407.
    EXPECT_NE(pack.Out().find("packed 400 of 400 "), std::string::npos) << pack.Out();

    const auto after = answers();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Compares text with text, so ids, order, number format and the truncated mark must all
        // stay the same, not just the set of rows.
        EXPECT_TRUE(after[i] == before[i]) << paths[i] << ":\n"
                                           << after[i] << "\nwas\n"
                                           << before[i];
    }
    EXPECT_EQ(lastTimes(), lastBefore);
}

TEST_F(WebTest, BadParametersAreAnswered400WithTheReason) {
    // Each case pairs a request with a part of the reason it must give. The limit is tried just
    // outside both ends, 0 and 100001, and the date 2024-02-30 has the right form but does not
    // exist.
    const struct {
        std::string query;
        std::string reason;
    } cases[] = {
        {"/api/messages?since=yesterday", "since: \"yesterday\": "},
        {"/api/messages?until=2024-02-30", "until: \"2024-02-30\": "},
        {"/api/messages?until=2024-03-05T25:00:00", "until: "},
        {"/api/messages?label=Barometer", "label: unknown label \"Barometer\""},
        {"/api/messages?limit=ten", "limit: \"ten\" is not a whole number from 1 to 100000"},
        {"/api/messages?limit=0", "limit: \"0\""},
        {"/api/messages?limit=100001", "limit: \"100001\""},
        {"/api/messages?limit=-5", "limit: \"-5\""},
        {"/api/messages?kind=DROP%20TABLE", "kind: unknown kind \"DROP TABLE\""},
        {"/api/messages?valid=maybe", "valid: must be"},
        {"/api/messages?device=", "device: must be"},
        {"/api/messages?device=a&device=b", "device: given more than once"},
        {"/api/messages?colour=red", "unknown parameter \"colour\""},
        {"/api/messages.csv?limit=x", "limit: "},
        {"/api/devices?x=1", "takes no parameters"},
        {"/api/events?since=1", "takes one parameter: device"},
    };
    for (const auto& c : cases) {
        // GetJson also checks the content type, so a bad request for the CSV must be answered in
        // JSON like the others.
        const json answer = GetJson(c.query, 400);
        EXPECT_NE(answer.value("error", "").find(c.reason), std::string::npos)
            << c.query << " answered " << answer.dump();
    }
    // A quote in a parameter is a value like any other.
    EXPECT_TRUE(GetJson("/api/messages?device=x'%20OR%20'1'='1")["rows"].empty());
    // An unknown path has a JSON answer too, not only a status.
    GetJson("/no/such/page", 404);
}

TEST_F(WebTest, NothingChangesAnything) {
    // One path for each sort of answer: rows, devices, a page and the metrics.
    for (const std::string path : {"/api/messages", "/api/devices", "/", "/metrics"}) {
        for (const auto& res :
             {http_->Post(path.c_str(), "x", "text/plain"),
              http_->Put(path.c_str(), "x", "text/plain"), http_->Delete(path.c_str()),
              http_->Patch(path.c_str()), http_->Options(path.c_str())}) {
            ASSERT_TRUE(res) << path;
            // The path exists, so the refusal is 405 for the method rather than 404, and Allow
            // names the methods that do work.
            EXPECT_EQ(res->status, 405) << path;
            EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
        }
        // HEAD is the other allowed method; it must succeed where the five above were refused.
        const auto head = http_->Head(path.c_str());
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200) << path;
    }
    // Every answer carries the security headers: pages, data and the charting library.
    for (const std::string path :
         {"/", "/device.html", "/device.js", "/api/devices", "/api/messages?limit=x", "/metrics",
          "/javascript/dygraphs/dygraph.min.js"}) {
        // The status is not checked here on purpose of the list: "/api/messages?limit=x" is a 400,
        // and an error must carry the headers as well.
        const auto res = http_->Get(path.c_str());
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
                  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                  "frame-ancestors 'none'")
            << path;
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    }
    EXPECT_EQ(http_->Get("/")->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // The fixture passes no --dygraphs-dir, so this needs the library in the folder that the
    // server uses by default.
    EXPECT_EQ(http_->Get("/javascript/dygraphs/dygraph.min.js")->status, 200);
}

// The charting library's folder is served as it is, links inside it included, but no link
// leads out of it: a file beside it is not readable through one.
TEST(WebDygraphsDir, NoLinkLeadsOutOfIt) {
    testsupport::TempDir dir;
    const auto library = dir / "dygraphs";
    // The served folder is a subfolder of the test's directory, which leaves room for a file just
    // outside it.
    std::filesystem::create_directories(library / "sub");
    dir.Write("dygraphs/dygraph.min.js", "plot();\n");
    dir.Write("secret.txt", "not for the web\n");
    // This link leads back to the folder itself, so paths through it stay inside and must work.
    std::filesystem::create_symlink(".", library / "dist");
    // The three links that lead out differ in kind: a relative one to a file, one to the parent
    // folder, and an absolute one placed a level deeper.
    std::filesystem::create_symlink("../secret.txt", library / "out.txt");
    std::filesystem::create_symlink("..", library / "up");
    std::filesystem::create_symlink(dir / "secret.txt", library / "sub" / "abs.txt");
    ServerRun server(dir, {"--quiet", "--http", "127.0.0.1:0", "--dygraphs-dir", library.string()});
    ASSERT_NE(server.WebPort(), 0) << server.Log();
    httplib::Client http("127.0.0.1", server.WebPort());
    http.set_connection_timeout(std::chrono::seconds(5));
    // What lies outside gets the same 404 as a missing file. A folder asked for by name gets it
    // too, so nothing is listed.
    const std::pair<const char*, int> cases[] = {
        {"/javascript/dygraphs/dygraph.min.js", 200},
        {"/javascript/dygraphs/dist/dygraph.min.js", 200},
        {"/javascript/dygraphs/out.txt", 404},
        {"/javascript/dygraphs/up/secret.txt", 404},
        {"/javascript/dygraphs/sub/abs.txt", 404},
        {"/javascript/dygraphs/../secret.txt", 404},
        {"/javascript/dygraphs/sub", 404},
        {"/javascript/dygraphs/missing.js", 404},
    };
    for (const auto& [path, status] : cases) {
        const auto res = http.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, status) << path << ": " << res->body;
        // Checked for each case, whatever its status, so an error's body must not hold the outside
        // file's text either.
        EXPECT_EQ(res->body.find("not for the web"), std::string::npos) << path;
        if (status == 200) {
            EXPECT_EQ(res->body, "plot();\n") << path;
            EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
        }
    }
}

TEST_F(WebTest, LiveEventsBringEachDevicesRowsOnceStored) {
    EventStream mine(server_->WebPort(), "?device=127.0.0.1");
    EventStream every(server_->WebPort(), "");
    // Both streams must be subscribed before any message is sent, or a row could pass unseen.
    ASSERT_TRUE(
        WaitUntil([&] { return MetricValue(Metrics(), "quorvel_event_subscribers") == 2; }));
    // A line that begins with a colon is a comment in an event stream; a browser ignores it, but
    // here it shows that the stream has opened.
    EXPECT_NE(mine.Read(100ms).find(": subscribed"), std::string::npos);

    Peer two(server_->Port());
    Peer other(server_->Port(), "127.0.0.2");
    // The other device sends first, so its row has had its chance to show up wrongly in this
    // device's stream by the time that is checked.
    ASSERT_TRUE(other.SendMessages({"TWO\n", "Thermometer7"}));
    // Taken before the send, so the measured time covers the whole way from peer to stream.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(two.SendMessages({"TWO\n", "Potentiometer4242", kMarkup}));
    // The wait allows 2 s, more than the limit checked next, so a slow delivery fails with its
    // measured time and not as a missing event.
    ASSERT_TRUE(WaitUntil([&] { return mine.Read(20ms).find(kMarkup) != std::string::npos; }, 2s))
        << mine.Read(0ms);
    // Within a second of the send, which includes the 100 ms batch interval.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    // The other device's row reaches the stream of every device, not this device's.
    ASSERT_TRUE(WaitUntil([&] {
        const std::string& seen = every.Read(20ms);
        return seen.find(kMarkup) != std::string::npos &&
               seen.find("\"Thermometer\",7,true]") != std::string::npos;
    })) << every.Read(0ms);
    EXPECT_NE(every.Read(0ms).find("\"device\":\"127.0.0.2\""), std::string::npos);
    // Reads a little longer and keeps a copy, so a late row of the other device would still be
    // caught by the checks at the end.
    const std::string text = mine.Read(300ms);
    EXPECT_NE(
        text.find("event: rows\ndata: {\"device\":\"127.0.0.1\",\"columns\":[\"received_at\","),
        std::string::npos)
        << text;
    // A valid reading ends after true, without its raw bytes; the invalid one below goes on with
    // the raw bytes and the fault.
    EXPECT_NE(text.find(",2,\"reading\",\"Potentiometer\",4242,true]"), std::string::npos);
    EXPECT_NE(
        text.find(",2,\"reading\",null,null,false,\"" + kMarkup + "\",\"reading: unknown label\"]"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("\"Thermometer\",7,"), std::string::npos) << "another device's row";
    // Stricter than the check before it: no event of the other device at all, its greeting
    // included.
    EXPECT_EQ(text.find("127.0.0.2"), std::string::npos);
}

// With reader processes the main process serves the view: each reader tells it of its
// connections, and it publishes what it commits.
TEST(WebReaders, TheViewSeesEveryReadersConnectionsAndRows) {
    testsupport::TempDir dir;
    ServerRun server(dir, {"--quiet", "--threads", "3", "--http", "127.0.0.1:0"});
    ASSERT_NE(server.WebPort(), 0) << server.Log();
    httplib::Client http("127.0.0.1", server.WebPort());
    http.set_connection_timeout(5s);
    EventStream every(server.WebPort(), "");
    ASSERT_TRUE(WaitUntil([&] {
        const auto res = http.Get("/metrics");
        return res && MetricValue(res->body, "quorvel_event_subscribers") == 1;
    }));
    // Enough connections from enough addresses that every reader gets some.
    std::vector<std::unique_ptr<Peer>> peers;
    const char* const from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    // Four addresses with three channels each make twelve connections. They stay open in peers,
    // because the checks below count them.
    for (const char* address : from) {
        for (const char* greeting : {"ZERO\n", "ONE\n", "TWO\n"}) {
            peers.push_back(std::make_unique<Peer>(server.Port(), address));
            ASSERT_TRUE(peers.back()->SendMessages({greeting}));
        }
        ASSERT_TRUE(peers.back()->SendMessages({"Thermometer" + std::string(address).substr(8)}));
    }
    // Returns null when the request fails, so that the callers' waits can ask again instead of
    // failing the test.
    const auto connected = [&] {
        const auto res = http.Get("/api/devices");
        if (!res || res->status != 200) return json();
        return json::parse(res->body);
    };
    ASSERT_TRUE(WaitUntil([&] {
        const json devices = connected();
        // Null is ruled out first, since a const null value cannot be indexed by name.
        if (devices.is_null() || devices["devices"].size() != 4) return false;
        for (const json& device : devices["devices"]) {
            for (const json& channel : device["channels"]) {
                // Each channel of a device has exactly one connection, whichever reader holds it,
                // so a count of 1 shows that none is lost or counted twice.
                if (channel["connected"] != true || channel["connections"] != 1) return false;
            }
        }
        return true;
    })) << connected().dump();
    // The committed rows reach the event stream and the metrics of the main process.
    ASSERT_TRUE(WaitUntil([&] {
        // The two conditions belong to different devices, the last and the first, so the stream
        // must carry the rows of more than one.
        const std::string& seen = every.Read(20ms);
        return seen.find("\"Thermometer\",5,true]") != std::string::npos &&
               seen.find("\"device\":\"127.0.0.2\"") != std::string::npos;
    })) << every.Read(0ms);
    std::string metrics;
    EXPECT_TRUE(WaitUntil([&] {
        const auto res = http.Get("/metrics");
        metrics = res && res->status == 200 ? res->body : std::string();
        // One reading and one open TWO connection from each of the four addresses; the sums must
        // cover all readers.
        return HasSamples(metrics,
                          {{"quorvel_messages_stored_total{channel=\"2\",kind=\"reading\"}", 4},
                           {"quorvel_connections_open{channel=\"2\"}", 4}});
    })) << metrics;
    // A connection that ends is no longer counted.
    peers.front().reset();
    ASSERT_TRUE(WaitUntil([&] {
        const json devices = connected();
        return !devices.is_null() && devices["devices"][0]["channels"][0]["connected"] == false;
    })) << connected().dump();
    EXPECT_EQ(server.Stop(), 0) << server.Log();
}

TEST_F(WebTest, SubscribersAreBoundedAndAStalledOneIsDropped) {
    // One that never reads, with a small receive buffer; and one that does.
    EventStream stalled(server_->WebPort(), "", 4096);
    EventStream reading(server_->WebPort(), "");
    std::vector<std::unique_ptr<EventStream>> more;
    // With the two above this makes 32 streams, the number at which the next one is refused.
    for (int i = 0; i < 30; ++i) {
        more.push_back(std::make_unique<EventStream>(server_->WebPort(), ""));
    }
    ASSERT_TRUE(WaitUntil([&] {
        return MetricValue(Metrics(), "quorvel_event_subscribers") == 32;
    })) << Metrics();
    // The 33rd is refused, with the reason.
    const auto refused = http_->Get("/api/events");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_NE(refused->body.find("too many live event streams"), std::string::npos);
    more.clear();
    // The server has to notice the closed connections first, so the count is awaited. The reading
    // stream is read meanwhile, so that it does not fall behind itself.
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (int i = 0; i < 3; ++i) reading.Read(0ms);
            return MetricValue(Metrics(), "quorvel_event_subscribers") == 2;
        },
        15s))
        << Metrics();

    // Far more events than one subscriber's queue holds.
    Peer two(server_->Port());
    // The stream is built by hand to go out in one send, so each message needs its own zero byte
    // at the end.
    std::string stream = "TWO\n"s + '\0';
    for (int i = 0; i < 30000; ++i) stream += "Potentiometer" + std::to_string(i) + '\0';
    // A last message that differs from the others: when it arrives, the reading stream has kept up
    // to the end.
    stream += "Thermometer4321"s + '\0';
    ASSERT_TRUE(two.Send(stream));
    // The wait itself does the reading. Without it this stream would stall like the other and be
    // dropped as well.
    ASSERT_TRUE(WaitUntil(
        [&] { return reading.Read(20ms).find("\"Thermometer\",4321,true]") != std::string::npos; },
        20s));
    // Exactly one drop: the stalled stream counts, and the one that reads does not.
    ASSERT_TRUE(WaitUntil([&] {
        return MetricValue(Metrics(), "quorvel_event_subscribers_dropped_total") == 1;
    })) << Metrics();
    // Once its last write has timed out (5 s), it is gone.
    ASSERT_TRUE(WaitUntil(
        [&] {
            reading.Read(0ms);
            return MetricValue(Metrics(), "quorvel_event_subscribers") == 1;
        },
        20s))
        << Metrics();
    // The server closed the stalled stream; whatever it had buffered ends there.
    EXPECT_TRUE(WaitUntil(
        [&] {
            stalled.Read(10ms);
            return stalled.Closed();
        },
        20s));
    // The greeting, 30000 readings and the last message: a dropped subscriber costs no stored row.
    EXPECT_EQ(server_->Rows().size(), 30002u);
}

TEST_F(WebTest, MetricsCountConnectionsMessagesAndBatches) {
    Peer zero(server_->Port());
    Peer two(server_->Port());
    // Connects but never greets, so it is the one open connection under channel "none".
    Peer idle(server_->Port());
    ASSERT_TRUE(zero.SendMessages({"ZERO\n", "1", "01"}));
    ASSERT_TRUE(two.SendMessages({"TWO\n", "Potentiometer1", "Thermometer2"}));
    {
        // This block's peers are closed at its end. The server has by then closed the first two
        // for their own causes, so just the third counts as peer_closed.
        Peer wrong(server_->Port(), "127.0.0.2");
        wrong.SendMessages({"THREE\n"});
        EXPECT_TRUE(wrong.ClosedByServer());
        Peer overLong(server_->Port(), "127.0.0.2");
        // 300 bytes without an end are too many for one message, which closes the connection as a
        // framing error and stores an over-long row.
        overLong.Send(std::string(300, 'A'));
        EXPECT_TRUE(overLong.ClosedByServer());
        Peer closing(server_->Port(), "127.0.0.3");
        closing.SendMessages({"ONE\n"});
        // Waits for the acknowledgement before the peer goes away, so its greeting is settled and
        // the close is an ordinary one.
        ASSERT_TRUE(closing.WaitAcked());
        // Three rows each from zero and two, and one each from the three peers of this block: 9.
        ASSERT_TRUE(WaitUntil([&] { return server_->Rows().size() == 9; }));
    }
    std::string text;
    // "01" is the one invalid message on channel 0; the unknown greeting and the over-long message
    // are the two without a channel. Channel 1 must be back at 0 after its peer has closed.
    ASSERT_TRUE(WaitUntil([&] {
        text = Metrics();
        return HasSamples(
            text, {{"quorvel_connections_closed_total{cause=\"peer_closed\"}", 1},
                   {"quorvel_connections_closed_total{cause=\"unknown_greeting\"}", 1},
                   {"quorvel_connections_closed_total{cause=\"framing_error\"}", 1},
                   {"quorvel_connections_open{channel=\"0\"}", 1},
                   {"quorvel_connections_open{channel=\"1\"}", 0},
                   {"quorvel_connections_open{channel=\"2\"}", 1},
                   {"quorvel_connections_open{channel=\"none\"}", 1},
                   {"quorvel_messages_stored_total{channel=\"0\",kind=\"count\"}", 2},
                   {"quorvel_messages_stored_total{channel=\"2\",kind=\"reading\"}", 2},
                   {"quorvel_messages_stored_total{channel=\"none\",kind=\"over-long\"}", 1},
                   {"quorvel_messages_invalid_total{channel=\"0\"}", 1},
                   {"quorvel_messages_invalid_total{channel=\"none\"}", 2},
                   {"quorvel_batch_rows_total", 9}});
    })) << text;
    const double batches = MetricValue(text, "quorvel_batch_duration_seconds_count");
    EXPECT_GE(batches, 1);
    // The +Inf bucket of a histogram takes in all observations, so it must equal the count.
    EXPECT_EQ(MetricValue(text, "quorvel_batch_duration_seconds_bucket{le=\"+Inf\"}"), batches);
    // At least the connection that this request came over is open; there may be more, so the
    // number is not fixed.
    EXPECT_GE(MetricValue(text, "quorvel_http_connections"), 1);
    EXPECT_NE(http_->Get("/metrics")->get_header_value("Content-Type").find("text/plain"),
              std::string::npos);
}

// The closes that the connection limits and the greeting time-out decide are counted too.
TEST(WebMetrics, LimitsAndTheGreetingTimeOutCountTheirCloses) {
    testsupport::TempDir dir;
    // One connection per address and 0.2 s to greet: both closes come quickly and without many
    // peers.
    ServerRun server(dir, {"--quiet", "--http", "127.0.0.1:0", "--max-per-address", "1",
                           "--greeting-timeout", "0.2"});
    ASSERT_NE(server.WebPort(), 0) << server.Log();
    httplib::Client http("127.0.0.1", server.WebPort());
    http.set_connection_timeout(std::chrono::seconds(5));
    Peer zero(server.Port(), "127.0.0.5");
    ASSERT_TRUE(zero.SendMessages({"ZERO\n", "1"}));
    // The first peer must be greeted and counted before the second connects, so that it is clear
    // which of the two is over the limit.
    ASSERT_TRUE(zero.WaitAcked());
    ASSERT_TRUE(WaitUntil([&] { return server.Rows().size() == 2; }));
    Peer second(server.Port(), "127.0.0.5");
    EXPECT_TRUE(second.ClosedByServer());
    // A different address, so the limit does not apply and the missing greeting alone ends the
    // connection.
    Peer silent(server.Port(), "127.0.0.6");
    EXPECT_TRUE(silent.ClosedByServer());
    std::string text;
    EXPECT_TRUE(WaitUntil([&] {
        const auto res = http.Get("/metrics");
        text = res && res->status == 200 ? res->body : std::string();
        // The first peer stays open on channel 0, and neither closed connection may remain under
        // "none".
        return HasSamples(text,
                          {{"quorvel_connections_closed_total{cause=\"greeting_timeout\"}", 1},
                           {"quorvel_connections_closed_total{cause=\"over_limit\"}", 1},
                           {"quorvel_connections_open{channel=\"0\"}", 1},
                           {"quorvel_connections_open{channel=\"none\"}", 0}});
    })) << text;
    ASSERT_EQ(server.Stop(), 0);
}

TEST(WebMetrics, ABadProxyHeaderCountsAsItsOwnCause) {
    testsupport::TempDir dir;
    ServerRun server(dir, {"--quiet", "--http", "127.0.0.1:0", "--proxy-protocol"});
    ASSERT_NE(server.WebPort(), 0) << server.Log();
    httplib::Client http("127.0.0.1", server.WebPort());
    http.set_connection_timeout(std::chrono::seconds(5));
    Peer bad(server.Port());
    // Begins like a proxy header but is not a valid one, so the connection ends before any
    // greeting is read.
    bad.Send("PROXY NONSENSE\r\n");
    EXPECT_TRUE(bad.ClosedByServer());
    std::string text;
    EXPECT_TRUE(WaitUntil([&] {
        const auto res = http.Get("/metrics");
        text = res && res->status == 200 ? res->body : std::string();
        return MetricValue(text, "quorvel_connections_closed_total{cause=\"proxy_header\"}") == 1;
    })) << text;
    // Expecting 0 also requires that the sample is there, as a missing one would be -1: the close
    // is counted under one cause and not under two.
    EXPECT_EQ(MetricValue(text, "quorvel_connections_closed_total{cause=\"framing_error\"}"), 0)
        << text;
    ASSERT_EQ(server.Stop(), 0);
}

TEST(WebCommandLine, AddressIsLoggedOffAndAPortInUseIsAnError) {
    testsupport::TempDir dir;
    {
        ServerRun off(dir, {"--http", "off"}, "off");
        // With the view off, WebPort gives 0, which is what the other tests take as a failed
        // start.
        EXPECT_EQ(off.WebPort(), 0);
        EXPECT_NE(off.Log().find(", web view off,"), std::string::npos) << off.Log();
        ASSERT_EQ(off.Stop(), 0);
    }
    ServerRun first(dir, {"--http", "127.0.0.1:0"}, "first");
    // The first server holds this port until it is stopped at the end, so it stays in use for the
    // second.
    const std::string taken = "127.0.0.1:" + std::to_string(first.WebPort());
    // Port 0 for the devices and a database of its own leave the web view's port as the one thing
    // that clashes.
    testsupport::Process second(
        testsupport::TargetCommand({QUORVEL_SERVER_PATH, "--listen", "127.0.0.1:0", "--http", taken,
                                    "--db", (dir / "second.db").string()}));
    EXPECT_EQ(testing::ExitCode(second), 1);
    EXPECT_NE(second.Err().find("cannot listen for the web view on " + taken), std::string::npos)
        << second.Err();
    // The port must be a number, so "http" is refused as a bad option; the message names the
    // option to correct.
    testsupport::Process bad(testsupport::TargetCommand(
        {QUORVEL_SERVER_PATH, "--http", "127.0.0.1:http", "--db", (dir / "bad.db").string()}));
    EXPECT_NE(testing::ExitCode(bad), 0);
    EXPECT_NE(bad.Err().find("--http"), std::string::npos) << bad.Err();
    ASSERT_EQ(first.Stop(), 0);
}

}  // namespace
}  // namespace quorvel::server
