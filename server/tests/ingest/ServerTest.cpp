// The quorvel-server program on loopback, driven by plain TCP peers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "output/Export.h"
#include "support/DamagedDatabase.h"
#include "support/ExportReader.h"
#include "support/ServerRun.h"

namespace quorvel::server {
namespace {

using namespace std::string_literals;
using testing::CountOf;
using testing::Peer;
using testing::ServerRun;
using testing::WaitUntil;

// What a row must hold; checked field by field.
struct Expected {
    std::string kind;
    bool valid;
    std::string raw;
    // Left at nullopt for greetings, invalid messages and broken streams. ExpectRows then demands
    // that the stored row has no value at all, so a value kept beside a fault fails the test.
    std::optional<std::int64_t> value = std::nullopt;
    // Set for valid readings only. An invalid reading such as "Thermometer65536" must come back
    // without a label, even though its text begins with one.
    std::optional<std::string> label = std::nullopt;
};

// Picks one connection's rows out of the mixed table by its address and port, keeping their order,
// and compares them one by one with the expected list. The channel is a single argument because
// the greeting fixes it for the whole connection; nullopt stands for a connection whose greeting
// was not accepted.
void ExpectRows(const std::vector<MessageRow>& rows, const std::string& peer,
                std::optional<int> channel, const std::vector<Expected>& expected) {
    std::vector<const MessageRow*> mine;
    for (const auto& row : rows) {
        if (row.peer == peer) mine.push_back(&row);
    }
    // The loop below indexes mine by the expected size, so the sizes must agree first. A fatal
    // failure here leaves this helper only; the calling test runs on.
    ASSERT_EQ(mine.size(), expected.size()) << "rows of " << peer;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const MessageRow& row = *mine[i];
        const Expected& want = expected[i];
        SCOPED_TRACE(peer + " row " + std::to_string(i));
        EXPECT_EQ(row.kind, want.kind);
        EXPECT_EQ(row.valid, want.valid);
        EXPECT_EQ(row.raw, want.raw);
        EXPECT_EQ(row.value, want.value);
        EXPECT_EQ(row.label, want.label);
        EXPECT_EQ(row.channel, channel);
        EXPECT_EQ(row.device, peer.substr(0, peer.find(':')));
        // A fault text must be there exactly when the row is invalid, which covers both a missing
        // reason and a stray one on a good row.
        EXPECT_EQ(row.fault.has_value(), !want.valid);
    }
}

// Asks the server's rows afresh on every call, so WaitUntil can poll it until a connection's
// messages have been stored.
std::size_t RowsOf(const ServerRun& server, const std::string& peer) {
    std::size_t count = 0;
    for (const auto& row : server.Rows()) count += row.peer == peer;
    return count;
}

class ServerTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for every test, so no test sees another's database.
    // As a fixture member the directory also outlives the ServerRun, which is a local of the test
    // body.
    testsupport::TempDir dir_;
};

// Three connections are open at once, one per channel, and end in different ways: two close, one
// resets in the middle of a message. Rows are then compared per connection, since the order
// between connections is not fixed.
TEST_F(ServerTest, StoresEveryMessageOfEachChannelInOrder) {
    ServerRun server(dir_);
    Peer zero(server.Port());
    Peer one(server.Port());
    Peer two(server.Port());
    // Channel 0 dribbles its bytes one send at a time; the others send whole messages.
    const std::string counts =
        "ZERO\n\0"
        "1\0"
        "-2147483648\0"
        "2147483647\0"
        "01\0"
        "\0"s;
    // The stream is six messages, the last one empty. Its literals are split after each \0 because
    // a digit following directly would join the escape: "\01" is one byte of value 1, not a NUL
    // and a "1".
    for (const char c : counts) ASSERT_TRUE(zero.Send(std::string(1, c)));
    ASSERT_TRUE(one.SendMessages({"ONE\n", "Tue, 05 Mar 2024 14:07:09 +0100",
                                  "Sat, 31 Dec 2033 23:59:59 -0500", "Tue, 05 Mar 2024"}));
    ASSERT_TRUE(two.SendMessages(
        {"TWO\n", "Potentiometer666", "Thermometer65", "Potentiometer65535", "Thermometer65536"}));
    ASSERT_TRUE(two.Send("Potentiometer0\0Thermo"s));
    for (Peer* peer : {&zero, &one, &two}) ASSERT_TRUE(peer->WaitAcked());
    // Taken while the sockets are still open, because the rows and log lines are looked up by
    // these names after the peers are gone.
    const std::string names[] = {zero.Name(), one.Name(), two.Name()};
    // A reset may take unread bytes with it, so reset only once they are stored.
    ASSERT_TRUE(WaitUntil([&] { return RowsOf(server, names[2]) == 6; }));
    zero.Close();
    one.Close();
    two.Reset();
    // Waits for the end of all three connections to be logged before stopping. A connection still
    // open at the stop is logged as "server stopping", and the checks for "closed by peer" and
    // "reset by peer" would fail.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(server.Log(), "messages read") == 3; }));
    ASSERT_EQ(server.Stop(), 0);

    const auto rows = server.Rows();
    // Both ends of the signed 32-bit range are accepted. "01" and the empty message are stored
    // with their raw bytes but without a value, and they do not end the connection or shift the
    // rows around them.
    ExpectRows(rows, names[0], 0,
               {{"greeting", true, "ZERO\n"},
                {"count", true, "1", 1},
                {"count", true, "-2147483648", -2147483648LL},
                {"count", true, "2147483647", 2147483647},
                {"count", false, "01"},
                {"count", false, ""}});
    // Values are seconds since 1970 in UTC, so the offset is taken off: 14:07:09 +0100 is 13:07:09
    // UTC, or 1709644029. The second crosses a year: 23:59:59 -0500 on 31 December 2033 is
    // 04:59:59 on 1 January 2034, or 2019704399.
    ExpectRows(rows, names[1], 1,
               {{"greeting", true, "ONE\n"},
                {"time", true, "Tue, 05 Mar 2024 14:07:09 +0100", 1709644029},
                {"time", true, "Sat, 31 Dec 2033 23:59:59 -0500", 2019704399},
                {"time", false, "Tue, 05 Mar 2024"}});
    // Readings run from 0 to 65535, so 65536 is the first one refused. The refused reading sits
    // between good ones to show that the stream goes on after it. The last row holds what had
    // arrived of the message the reset cut off.
    ExpectRows(rows, names[2], 2,
               {{"greeting", true, "TWO\n"},
                {"reading", true, "Potentiometer666", 666, "Potentiometer"},
                {"reading", true, "Thermometer65", 65, "Thermometer"},
                {"reading", true, "Potentiometer65535", 65535, "Potentiometer"},
                {"reading", false, "Thermometer65536"},
                {"reading", true, "Potentiometer0", 0, "Potentiometer"},
                {"unterminated", false, "Thermo"}});
    for (const auto& row : rows) {
        if (row.raw == "Tue, 05 Mar 2024 14:07:09 +0100") {
            EXPECT_EQ(row.instant, "2024-03-05T13:07:09Z");
        }
    }

    // Each end of a connection is logged once, with the way it ended.
    const std::string log = server.Log();
    // The name includes the port, so it matches this connection alone. Counting, rather than just
    // finding, catches an end that is logged twice.
    EXPECT_EQ(CountOf(log, names[0] + " channel 0: closed by peer"), 1u) << log;
    EXPECT_EQ(CountOf(log, names[2] + " channel 2: reset by peer"), 1u) << log;
    EXPECT_NE(log.find(names[0] + " channel 0: invalid message \"01\": count: leading zero"),
              std::string::npos)
        << log;
    // One live line per stored row.
    EXPECT_EQ(CountOf(server.Live(), "\n"), rows.size());
    // The server was started without --calibrate, so the reading is shown as raw counts with no
    // unit.
    EXPECT_NE(server.Live().find(" 127.0.0.1 ch2 reading Potentiometer 666 (raw counts)\n"),
              std::string::npos);
}

// Checks two promises of an orderly stop: what was acknowledged before the signal is stored, and
// what is stored of the bytes arriving around it has no gaps. How far into the burst the server
// gets is left open.
TEST_F(ServerTest, SigtermMidStreamStoresEverythingRead) {
    ServerRun server(dir_, {"--quiet"});
    Peer peer(server.Port());
    const std::string name = peer.Name();
    constexpr int kAcked = 3000;
    std::string first = "ZERO\n"s + '\0';
    for (int i = 1; i <= kAcked; ++i) first += std::to_string(i) + '\0';
    ASSERT_TRUE(peer.Send(first));
    // From here on the greeting and the counts 1 to 3000 must survive the stop, which gives the
    // lower bound of 3001 rows checked below.
    ASSERT_TRUE(peer.WaitAcked());
    // More keeps coming while the signal lands.
    std::string burst;
    for (int i = kAcked + 1; i <= kAcked + 20000; ++i) burst += std::to_string(i) + '\0';
    ASSERT_TRUE(peer.Send(burst.substr(0, burst.size() / 2)));
    server.Child().Signal(SIGTERM);
    // The result is ignored on purpose: the server may have closed the connection by now, and a
    // failed send is a fair outcome here.
    peer.Send(burst.substr(burst.size() / 2));
    ASSERT_EQ(testing::ExitCode(server.Child()), 0);

    const auto rows = server.Rows();
    ASSERT_GE(rows.size(), 1u + kAcked);
    EXPECT_EQ(rows[0].kind, "greeting");
    // Row 0 is the greeting and count n was sent as message n, so row i must hold the value i. A
    // lost, repeated or swapped message shows up at the first index that differs.
    std::size_t i = 1;
    for (; i < rows.size() && rows[i].kind == "count"; ++i) {
        ASSERT_EQ(rows[i].value, static_cast<std::int64_t>(i)) << "gap before row " << i;
        ASSERT_TRUE(rows[i].valid);
    }
    EXPECT_GE(i, 1u + kAcked);
    // The stop ends at a message boundary; should the rest of a message begun not come
    // in time, its bytes are kept as cut by the stop, never as the peer's fault.
    if (i < rows.size()) {
        EXPECT_EQ(rows[i].kind, "cut-by-stop");
        // The cut row must be the beginning of the message due at this index. With i = 12345 and
        // raw "123", the first three characters of "12345" match. The check after it makes sure
        // that nothing was stored behind the cut.
        EXPECT_EQ(std::to_string(i).substr(0, rows[i].raw.size()), rows[i].raw);
        EXPECT_EQ(i + 1, rows.size());
    }
    EXPECT_NE(server.Log().find(name + " channel 0: server stopping"), std::string::npos);
}

// SIGKILL cannot be caught, so no shutdown code runs and only what had been committed by then can
// be there. The database must still pass SQLite's own check and hold an unbroken start of the
// stream.
TEST_F(ServerTest, KillNineLeavesASoundDatabaseWithAPrefixOfTheStream) {
    ServerRun server(dir_, {"--quiet"});
    Peer peer(server.Port());
    std::string stream = "ZERO\n"s + '\0';
    for (int i = 1; i <= 20000; ++i) stream += std::to_string(i) + '\0';
    ASSERT_TRUE(peer.Send(stream.substr(0, stream.size() / 2)));
    // Makes sure that the kill lands on a server that has already stored rows; otherwise an empty
    // database would leave the checks below with little to prove.
    ASSERT_TRUE(WaitUntil([&] { return server.Rows().size() > 100; }));
    server.Child().Signal(SIGKILL);
    peer.Send(stream.substr(stream.size() / 2));
    // The process must be gone before its database is opened here, or the check could run beside a
    // writer that is still alive.
    ASSERT_TRUE(server.Child().Wait(std::chrono::seconds(10)));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(server.DbPath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    // The statement goes first: sqlite3_close refuses with SQLITE_BUSY while a prepared statement
    // is still open.
    sqlite3_finalize(check);
    sqlite3_close(db);
    // Whole batches or nothing: what is there is the start of the stream, without gaps.
    const auto rows = server.Rows();
    ASSERT_GT(rows.size(), 100u);
    // Starts at 1 because row 0 is the greeting and has no value. From there the index equals the
    // count that was sent, so one comparison covers both gaps and order.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].value, static_cast<std::int64_t>(i)) << "row " << i;
    }
}

TEST_F(ServerTest, AllowListRefusesPeersOutsideIt) {
    ServerRun server(dir_, {"--allow", "127.0.0.2/32", "--allow", "10.0.0.0/8"});
    Peer outside(server.Port(), "127.0.0.1");
    Peer inside(server.Port(), "127.0.0.2");
    // Not asserted, because the server may close a refused connection before or while these bytes
    // are sent.
    outside.SendMessages({"ZERO\n", "1"});
    ASSERT_TRUE(inside.SendMessages({"ZERO\n", "1"}));
    EXPECT_TRUE(outside.ClosedByServer());
    ASSERT_TRUE(inside.WaitAcked());
    // An acknowledgement alone would not show that the connection was accepted for good, so the
    // allowed peer must also stay open for a while.
    EXPECT_FALSE(inside.ClosedByServer(std::chrono::milliseconds(200)));
    ASSERT_TRUE(WaitUntil([&] { return server.Rows().size() == 2; }));
    EXPECT_NE(server.Log().find("refused peer " + outside.Name() + ": not in the allow-list"),
              std::string::npos)
        << server.Log();
    ASSERT_EQ(server.Stop(), 0);
    for (const auto& row : server.Rows()) EXPECT_EQ(row.device, "127.0.0.2");
}

// Hostile peers on 127.0.0.2 beside a good client on 127.0.0.1.
TEST_F(ServerTest, HostilePeersDoNotDisturbAGoodClient) {
    // The idle ones and the hostile ones share 127.0.0.2: more than its default limit.
    ServerRun server(dir_, {"--quiet", "--max-per-address", "1000"});
    // Kept until the end of the test so that 300 silent connections stay open beside the good
    // client. Their number comes back in the count of "server stopping" lines at the end.
    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < 300; ++i)
        idle.push_back(std::make_unique<Peer>(server.Port(), "127.0.0.2"));
    Peer good(server.Port());
    ASSERT_TRUE(good.SendMessages({"TWO\n"}));

    Peer garbage(server.Port(), "127.0.0.2");
    // Seven bytes: the NUL after \xef ends a four-byte first message, which is no known greeting.
    // The two bytes behind the NUL are the "ignored 2 bytes" that the log must report.
    garbage.Send("\xde\xad\xbe\xef\0\x01\x02"s);
    Peer overLongGreeting(server.Port(), "127.0.0.2");
    overLongGreeting.Send(std::string(1000, 'A'));
    Peer overLongLater(server.Port(), "127.0.0.2");
    // The greeting is valid, so this connection has channel 1 when its second message runs past
    // 256 bytes without a NUL. The row for the fault must therefore carry the channel, unlike that
    // of the over-long greeting.
    overLongLater.Send("ONE\n\0"s + std::string(300, '\x7f'));
    Peer wrongGreeting(server.Port(), "127.0.0.2");
    wrongGreeting.SendMessages({"THREE\n", "1"});
    Peer binaryData(server.Port(), "127.0.0.2");
    // An invalid message after a good greeting is a fault of that message only. The "7" behind it
    // shows that the connection stays open and is still read.
    binaryData.SendMessages({"ZERO\n", "\x01\x02", "7"});
    Peer reset(server.Port(), "127.0.0.2");
    reset.SendMessages({"ZERO\n"});

    std::vector<Expected> expected = {{"greeting", true, "TWO\n"}};
    for (int i = 0; i < 200; ++i) {
        const std::string label = i % 2 ? "Thermometer" : "Potentiometer";
        // Labels alternate, Potentiometer for even i and Thermometer for odd. The largest value is
        // 199 * 300 = 59700, which stays below the limit of 65535, so every reading is expected to
        // be valid.
        const std::string text = label + std::to_string(i * 300);
        ASSERT_TRUE(good.SendMessages({text}));
        expected.push_back({"reading", true, text, i * 300, label});
    }
    // An unknown greeting and a missing NUL leave no way to go on reading the stream, so the
    // server ends these four itself. The peers with mere invalid content or no data are not in
    // this list.
    for (Peer* closing : {&garbage, &overLongGreeting, &overLongLater, &wrongGreeting}) {
        EXPECT_TRUE(closing->ClosedByServer());
    }
    const std::string resetName = reset.Name();
    // The greeting must be stored before the reset, since a reset may discard bytes the server has
    // not read.
    ASSERT_TRUE(WaitUntil([&] { return RowsOf(server, resetName) == 1; }));
    reset.Reset();
    ASSERT_TRUE(good.WaitAcked());
    ASSERT_TRUE(binaryData.WaitAcked());
    EXPECT_FALSE(good.ClosedByServer(std::chrono::milliseconds(100)));
    EXPECT_FALSE(idle.back()->ClosedByServer(std::chrono::milliseconds(100)));
    const std::string goodName = good.Name();
    // Waits for the greeting and 200 readings, 201 rows, so that the stop below cannot be what
    // cuts the good client short.
    ASSERT_TRUE(WaitUntil([&] { return RowsOf(server, goodName) == expected.size(); }));
    ASSERT_EQ(server.Stop(), 0);

    const auto rows = server.Rows();
    ExpectRows(rows, goodName, 2, expected);
    // Only the bytes up to the NUL are kept, and there is no channel because no greeting was
    // accepted.
    ExpectRows(rows, garbage.Name(), std::nullopt,
               {{"unknown-greeting", false, "\xde\xad\xbe\xef"}});
    // Of the 1000 bytes sent, the row keeps the first 256, the most the server takes without
    // seeing a NUL.
    ExpectRows(rows, overLongGreeting.Name(), std::nullopt,
               {{"over-long", false, std::string(256, 'A')}});
    ExpectRows(rows, overLongLater.Name(), 1,
               {{"greeting", true, "ONE\n"}, {"over-long", false, std::string(256, '\x7f')}});
    ExpectRows(rows, wrongGreeting.Name(), std::nullopt, {{"unknown-greeting", false, "THREE\n"}});
    ExpectRows(
        rows, binaryData.Name(), 0,
        {{"greeting", true, "ZERO\n"}, {"count", false, "\x01\x02"}, {"count", true, "7", 7}});

    const std::string log = server.Log();
    // Bytes that are not printable appear in the log as \x escapes, so a peer cannot put raw
    // control bytes into it with such a message. The row above still holds the bytes themselves.
    EXPECT_NE(log.find(garbage.Name() + ": unknown greeting \"\\xde\\xad\\xbe\\xef\""),
              std::string::npos);
    EXPECT_NE(log.find(garbage.Name() + ": ignored 2 bytes after the fault"), std::string::npos);
    EXPECT_NE(log.find(overLongGreeting.Name() + ": framing error, no NUL within 256 bytes"),
              std::string::npos);
    EXPECT_NE(log.find(binaryData.Name() + " channel 0: invalid message \"\\x01\\x02\""),
              std::string::npos);
    EXPECT_EQ(CountOf(log, resetName + " channel 0: reset by peer"), 1u);
    // That makes 302 connections still open at the stop. The four closed by the server and the one
    // that was reset must not be among them.
    EXPECT_EQ(CountOf(log, ": server stopping"), idle.size() + 2);  // idle, good, binaryData
}

// Fills a database through a real server, then compares what the export command prints with what
// SqliteStore reads from the same file. The store's answer is the reference, so receive times need
// not be known beforehand.
TEST_F(ServerTest, ExportCommandWritesWhatIsStored) {
    {
        ServerRun server(dir_, {"--quiet"});
        Peer a(server.Port(), "127.0.0.1");
        Peer b(server.Port(), "127.0.0.3");
        ASSERT_TRUE(a.SendMessages({"ZERO\n", "5", "-6"}));
        // The second message is no valid time, but it is stored all the same. Its comma, quotes
        // and line break are the characters that CSV quoting and JSON escaping must bring back
        // unchanged.
        ASSERT_TRUE(b.SendMessages({"ONE\n", "Tue, 05 Mar 2024 14:07:09 +0100", "bad,\"x\"\n"}));
        ASSERT_TRUE(a.WaitAcked() && b.WaitAcked());
        ASSERT_TRUE(WaitUntil([&] { return server.Rows().size() == 6; }));
        ASSERT_EQ(server.Stop(), 0);
    }
    const std::string db = (dir_ / "server.db").string();
    SqliteStore store(db, MessageStore::Mode::kRead);
    const auto all = store.ReadAll();
    const auto third = store.ReadAll({"127.0.0.3", std::nullopt});
    ASSERT_EQ(third.size(), 3u);

    auto run = [&](std::vector<std::string> args) {
        // Puts the program, the command and the database in front of the caller's options, so each
        // call below lists only its format and filters.
        args.insert(args.begin(), {QUORVEL_SERVER_PATH, "export", "--db", db});
        testsupport::Process child(testsupport::TargetCommand(args));
        EXPECT_EQ(testing::ExitCode(child), 0) << child.Err();
        return child.Out();
    };
    EXPECT_EQ(testing::RowsFromCsv(run({"--format", "csv"})), all);
    EXPECT_EQ(testing::RowsFromJsonl(run({"--format", "jsonl"})), all);
    EXPECT_EQ(testing::RowsFromJsonl(run({"--format", "jsonl", "--device", "127.0.0.3"})), third);
    // --since includes the given instant, so row 3 itself is expected. --until, further down,
    // excludes it and ends with row 2; the two ranges meet without overlap or gap.
    EXPECT_EQ(testing::RowsFromCsv(run({"--format", "csv", "--since", all[3].receivedAt})),
              std::vector<MessageRow>(all.begin() + 3, all.end()));
    EXPECT_TRUE(testing::RowsFromCsv(run({"--format", "csv", "--since", "2999-01-01"})).empty());
    EXPECT_EQ(testing::RowsFromCsv(run({"--format", "csv", "--until", all[3].receivedAt})),
              std::vector<MessageRow>(all.begin(), all.begin() + 3));
    std::vector<MessageRow> times;
    // Collects both messages of channel 1, the valid time and the invalid one. The kind follows
    // from the channel, not from whether the text could be parsed.
    for (const auto& row : all) {
        if (row.kind == "time") times.push_back(row);
    }
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(testing::RowsFromJsonl(run({"--format", "jsonl", "--kind", "time"})), times);
    // With no matching row, JSON Lines output is empty to the last byte, as the format has no
    // header.
    EXPECT_TRUE(run({"--format", "jsonl", "--label", "Thermometer"}).empty());
    // The message's text with JSON's own escaping, once.
    const std::string jsonl = run({"--format", "jsonl", "--device", "127.0.0.3"});
    EXPECT_NE(jsonl.find(R"("raw":"bad,\"x\"\n")"), std::string::npos) << jsonl;
}

// Runs each of three commands on each of three unusable databases, nine runs in all. A caller who
// redirects the output to a file must not be left with part of an export that looks complete.
TEST_F(ServerTest, ExportAndSummaryFailuresWriteNothingOnStandardOutput) {
    const std::string missing = (dir_ / "missing.db").string();
    const std::string text = (dir_ / "notes.txt").string();
    const std::string damaged = (dir_ / "damaged.db").string();
    // The temporary stream is closed at the end of this statement, so the whole file is written
    // before a command opens it.
    std::ofstream(text) << std::string(8192, 'x');
    MessageRow sample;
    sample.receivedAt = "2024-03-05T13:07:09.000000Z";
    sample.device = "10.0.0.7";
    sample.peer = "10.0.0.7:40000";
    sample.kind = "reading";
    testing::MakeDamagedDatabase(damaged, sample);
    const std::pair<std::string, std::string> cases[] = {
        {missing, "cannot open database " + missing},
        {text, "file is not a database"},
        {damaged, "malformed"},
    };
    for (const auto& [db, error] : cases) {
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"export", "--format", "csv"},
              {"export", "--format", "jsonl"},
              {"summary"}}) {
            std::vector<std::string> args = {QUORVEL_SERVER_PATH};
            args.insert(args.end(), command.begin(), command.end());
            args.insert(args.end(), {"--db", db});
            testsupport::Process child(testsupport::TargetCommand(args));
            // Status 1 stands for a failure at run time; errors in the command line end with 2, as
            // CommandLineNamesEveryOptionAndRefusesBadValues checks.
            EXPECT_EQ(testing::ExitCode(child), 1) << db << " " << command[0];
            // Not even a CSV header may appear, so the failure has to be found before the first
            // line goes out.
            EXPECT_EQ(child.Out(), "") << db << " " << command[0];
            EXPECT_NE(child.Err().find(error), std::string::npos) << child.Err();
        }
    }
    // SQLite creates a missing file when it is opened for writing by default, so this shows that
    // the reading commands do not.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(ServerTest, NamedDevicesShowTheirNamesBesideTheAddress) {
    {
        // The second name belongs to an address that does not connect here; having it must not
        // change how the others are shown.
        ServerRun server(dir_, {"--name", "127.0.0.3=greenhouse", "--name", "127.0.0.9=barn"});
        Peer named(server.Port(), "127.0.0.3");
        Peer plain(server.Port(), "127.0.0.1");
        ASSERT_TRUE(named.SendMessages({"ZERO\n", "5"}));
        ASSERT_TRUE(plain.SendMessages({"ZERO\n", "7"}));
        ASSERT_TRUE(named.WaitAcked() && plain.WaitAcked());
        ASSERT_TRUE(WaitUntil([&] { return server.Rows().size() == 4; }));
        // Live output is polled separately, as rows in the database do not prove that their lines
        // have been printed yet.
        ASSERT_TRUE(WaitUntil([&] { return CountOf(server.Live(), " count ") == 2; }));
        const std::string live = server.Live();
        EXPECT_NE(live.find(" greenhouse (127.0.0.3) ch0 count 5\n"), std::string::npos) << live;
        // The "Z" is the end of the timestamp. Matching from it shows that the address follows
        // directly, with no name or empty brackets between.
        EXPECT_NE(live.find("Z 127.0.0.1 ch0 count 7\n"), std::string::npos) << live;
        const std::string log = server.Log();
        EXPECT_NE(log.find("peer greenhouse (" + named.Name() + "): connected"), std::string::npos)
            << log;
        EXPECT_NE(log.find("peer " + plain.Name() + ": connected"), std::string::npos) << log;
        ASSERT_EQ(server.Stop(), 0);
        // The database keeps the address only.
        for (const auto& row : server.Rows())
            EXPECT_EQ(row.device.find("greenhouse"), std::string::npos);
    }
    // The names are given again because the stored rows hold only addresses; the summary cannot
    // learn them from the database.
    testsupport::Process child(testsupport::TargetCommand({QUORVEL_SERVER_PATH, "summary", "--db",
                                                           (dir_ / "server.db").string(), "--name",
                                                           "127.0.0.3=greenhouse"}));
    ASSERT_EQ(testing::ExitCode(child), 0) << child.Err();
    EXPECT_NE(child.Out().find("device greenhouse (127.0.0.3)\n"), std::string::npos)
        << child.Out();
    EXPECT_NE(child.Out().find("device 127.0.0.1\n"), std::string::npos) << child.Out();
}

// Follows one small database through its stages: plain rows, packed, detail pruned, summaries
// pruned. Each stage works on the result of the one before, so the order of the commands matters.
TEST_F(ServerTest, SummaryShowsEachDevice) {
    {
        ServerRun server(dir_, {"--quiet"});
        Peer a(server.Port(), "127.0.0.1");
        Peer b(server.Port(), "127.0.0.3");
        ASSERT_TRUE(a.SendMessages({"TWO\n", "Thermometer223", "Potentiometer666", "bad"}));
        ASSERT_TRUE(b.SendMessages({"ZERO\n", "-3"}));
        ASSERT_TRUE(a.WaitAcked() && b.WaitAcked());
        ASSERT_TRUE(WaitUntil([&] { return server.Rows().size() == 6; }));
        ASSERT_EQ(server.Stop(), 0);
    }
    testsupport::Process child(testsupport::TargetCommand(
        {QUORVEL_SERVER_PATH, "summary", "--db", (dir_ / "server.db").string()}));
    ASSERT_EQ(testing::ExitCode(child), 0) << child.Err();
    const std::string out = child.Out();
    for (const char* part :
         {"device 127.0.0.1\n", "  Thermometer     223 (raw counts)",
          "  Potentiometer   666 (raw counts)", "  ch2                4         1\n",
          "device 127.0.0.3\n", "  latest count    -3 ",
          // Nothing is old enough to be packed: 3 valid values wait, 2 greetings and the
          // invalid message stay rows.
          "\nstorage: 6 messages, 0 packed in 0 chunks, 6 rows (3 counts, times and readings "
          "not packed yet, 3 other messages that stay rows)\n"}) {
        EXPECT_NE(out.find(part), std::string::npos) << part << " missing in\n" << out;
    }
    // Devices are listed in the order of their addresses.
    EXPECT_LT(out.find("device 127.0.0.1"), out.find("device 127.0.0.3"));

    // Packed, the devices' tables are the same, and the storage line says so.
    testsupport::Process pack(
        testsupport::TargetCommand({QUORVEL_SERVER_PATH, "pack", "--db",
                                    (dir_ / "server.db").string(), "--before", "2100-01-01"}));
    ASSERT_EQ(testing::ExitCode(pack), 0) << pack.Err();
    // Only the two readings and the count can be packed. The greetings and the invalid message
    // stay rows, so 3 of 3 is everything there is to pack out of 6 messages.
    EXPECT_NE(pack.Out().find("packed 3 of 3 messages received before 2100-01-01"),
              std::string::npos)
        << pack.Out();
    testsupport::Process again(testsupport::TargetCommand(
        {QUORVEL_SERVER_PATH, "summary", "--db", (dir_ / "server.db").string()}));
    ASSERT_EQ(testing::ExitCode(again), 0) << again.Err();
    const std::string packed = again.Out();
    // Compares only the text before the storage line, the one part that packing is meant to
    // change.
    EXPECT_EQ(packed.substr(0, packed.find("\nstorage: ")), out.substr(0, out.find("\nstorage: ")));
    EXPECT_NE(packed.find("\nstorage: 6 messages, 3 packed in 3 chunks, 3 rows (0 counts, times "
                          "and readings not packed yet, 3 other messages that stay rows)\n"),
              std::string::npos)
        << packed;

    // Pruning: the detail goes and the summaries stay, until they are pruned in turn.
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), QUORVEL_SERVER_PATH);
        testsupport::Process child(testsupport::TargetCommand(args));
        EXPECT_EQ(testing::ExitCode(child), 0) << child.Err();
        return child.Out();
    };
    const std::string path = (dir_ / "server.db").string();
    // The cut-off for messages lies after everything stored, that for summaries before it. So all
    // 6 messages go, packed or not, while no summary does. A bare date is read as midnight UTC.
    EXPECT_EQ(
        run({"prune", "--db", path, "--before", "2100-01-01", "--summaries-before", "2000-01-01"}),
        "deleted 6 messages received before 2100-01-01T00:00:00.000000Z\n"
        "deleted 0 summaries of messages received before 2000-01-01T00:00:00.000000Z\n");
    // The summaries cover the 3 messages that had been packed; the other 3, which had stayed rows,
    // leave nothing behind.
    EXPECT_NE(run({"summary", "--db", path})
                  .find("storage: 0 messages, 0 packed in 0 chunks, 0 rows (0 counts, times and "
                        "readings not packed yet, 0 other messages that stay rows); summaries of "
                        "3 deleted messages in 3 chunks\n"),
              std::string::npos);
    // With the messages already gone, the same command with a later cut-off for summaries removes
    // the last 3.
    EXPECT_EQ(
        run({"prune", "--db", path, "--before", "2100-01-01", "--summaries-before", "2100-01-01"}),
        "deleted 0 messages received before 2100-01-01T00:00:00.000000Z\n"
        "deleted 3 summaries of messages received before 2100-01-01T00:00:00.000000Z\n");
}

TEST_F(ServerTest, CommandLineNamesEveryOptionAndRefusesBadValues) {
    // Returns the exit status and overwrites out with standard output followed by standard error,
    // so a check on out does not tell which of the two a text came from.
    auto run = [&](std::vector<std::string> args, std::string& out) {
        args.insert(args.begin(), QUORVEL_SERVER_PATH);
        testsupport::Process child(testsupport::TargetCommand(args));
        const int code = testing::ExitCode(child);
        out = child.Out() + child.Err();
        return code;
    };
    std::string out;
    EXPECT_EQ(run({"--help"}, out), 0);
    for (const char* option : {"--listen",
                               "--db",
                               "--allow",
                               "--quiet",
                               "127.0.0.1:5000",
                               "quorvel.db",
                               "export",
                               "--queue-rows",
                               "--give-up-after",
                               "--spill-dir",
                               "--spill-reserve",
                               "--greeting-timeout",
                               "--max-connections",
                               "--max-per-address",
                               "--calibrate LABEL=UNIT:SCALE:OFFSET",
                               "--keep DURATION",
                               "prune",
                               "--proxy-protocol",
                               "--proxy-from",
                               "--keep-summaries DURATION",
                               "--pack-after DURATION|off",
                               "pack"}) {
        EXPECT_NE(out.find(option), std::string::npos) << option << " missing in\n" << out;
    }
    EXPECT_NE(out.find("--threads N|auto"), std::string::npos) << out;
    EXPECT_EQ(run({"export", "--help"}, out), 0);
    for (const char* option : {"--db", "--device", "--since", "--format"}) {
        EXPECT_NE(out.find(option), std::string::npos) << option << " missing in\n" << out;
    }
    // The value types by name, without CLI11's TEXT.
    EXPECT_EQ(run({"--help"}, out), 0);
    EXPECT_NE(out.find("--listen ADDR:PORT"), std::string::npos) << out;
    EXPECT_NE(out.find("--allow CIDR"), std::string::npos) << out;
    EXPECT_EQ(out.find("TEXT"), std::string::npos) << out;
    EXPECT_EQ(run({"export", "--help"}, out), 0);
    EXPECT_NE(out.find("--since TIME"), std::string::npos) << out;
    EXPECT_EQ(out.find("TEXT"), std::string::npos) << out;
    EXPECT_EQ(run({"summary", "--help"}, out), 0);
    EXPECT_NE(out.find("--db PATH"), std::string::npos) << out;
    EXPECT_EQ(run({"prune", "--help"}, out), 0);
    EXPECT_NE(out.find("--before TIME"), std::string::npos) << out;
    EXPECT_NE(out.find("--summaries-before TIME"), std::string::npos) << out;
    EXPECT_EQ(out.find("TEXT"), std::string::npos) << out;
    EXPECT_EQ(run({"pack", "--help"}, out), 0);
    EXPECT_NE(out.find("--before TIME"), std::string::npos) << out;
    EXPECT_EQ(out.find("TEXT"), std::string::npos) << out;
    EXPECT_EQ(run({"--version"}, out), 0);
    // The exact comparison also shows that nothing was written to standard error, since out holds
    // both streams.
    EXPECT_EQ(out, "quorvel-server " QUORVEL_VERSION "\n");

    // Every usage error ends with status 2 and says what is wrong with which value.
    const std::string db = (dir_ / "never.db").string();
    const std::string forms = "; accepted: YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS";
    // Pairs of arguments and the message expected after "quorvel-server: ". Where an option is
    // repeated, the first use is good and the message must name the second, as with "--allow
    // fd00::/200". A message is searched for as a part of the output, so it need not be the whole
    // line.
    const std::pair<std::vector<std::string>, std::string> bad[] = {
        {{"--listen", "1.2.3.4:99999"}, "--listen 1.2.3.4:99999: port must be 0..65535"},
        {{"--listen", "localhost:5000"},
         "--listen localhost:5000: 'localhost' is not a numeric IP address (no names)"},
        {{"--listen", "::1:5000"}, "--listen ::1:5000: an IPv6 address needs brackets"},
        {{"--allow", "10.0.0.0/40"}, "--allow 10.0.0.0/40: prefix length must be 0..32 for IPv4"},
        {{"--allow", "10.0.0.1", "--allow", "fd00::/200"},
         "--allow fd00::/200: prefix length must be 0..128 for IPv6"},
        {{"--allow", "lan"}, "--allow lan: 'lan' is not a numeric IP address"},
        {{"--proxy-from", "127.0.0.1"}, "--proxy-from requires --proxy-protocol"},
        {{"--proxy-protocol", "--proxy-from", "lb"},
         "--proxy-from lb: 'lb' is not a numeric IP address"},
        {{"--queue-rows", "0"}, "--queue-rows 0: must be a whole number 1..10000000"},
        {{"--queue-rows", "2.5"}, "--queue-rows 2.5: must be a whole number 1..10000000"},
        {{"--give-up-after", "-1"}, "--give-up-after -1: must be a number 0..86400"},
        {{"--spill-reserve", "lots"}, "--spill-reserve lots: must be a number 0..65536"},
        {{"--greeting-timeout", "-1"}, "--greeting-timeout -1: must be a number 0..86400"},
        {{"--max-connections", "0"}, "--max-connections 0: must be a whole number 1..10000000"},
        {{"--max-per-address", "many"},
         "--max-per-address many: must be a whole number 1..10000000"},
        {{"--threads", "0"}, "--threads 0: must be auto or a whole number 1..256"},
        {{"--threads", "many"}, "--threads many: must be auto or a whole number 1..256"},
        {{"--bogus"}, "The following argument was not expected: --bogus"},
        {{"export", "--format", "xml"}, "--format xml: must be csv or jsonl"},
        {{"export", "--format", "csv", "--since", "yesterday"},
         "--since yesterday: not a date or time" + forms},
        {{"export", "--format", "csv", "--since", "2026-02-30"},
         "--since 2026-02-30: February 2026 has no day 30" + forms},
        {{"export", "--format", "csv", "--until", "2026-01-01T25:61:61"},
         "--until 2026-01-01T25:61:61: hour 25 is not 00..23" + forms},
        {{"export", "--format", "csv", "--since", "-1h", "--until", "-2h"},
         "--until -2h: is not after --since -1h"},
        {{"export", "--format", "csv", "--kind", "bogus"},
         "--kind bogus: must be one of greeting, count, time, reading, unknown-greeting, "
         "over-long, unterminated, cut-by-stop"},
        {{"export", "--format", "csv", "--label", "thermometer"},
         "--label thermometer: must be one of Potentiometer, Thermometer"},
        {{"export"}, "--format is required"},
        {{"summary", "--bogus"}, "The following argument was not expected: --bogus"},
        {{"--name", "greenhouse"}, "--name greenhouse: no '=': ADDR=NAME"},
        {{"--name", "10.0.0.1=a", "--name", "10.0.0.1=b"},
         "--name 10.0.0.1=b: 10.0.0.1 already has the name a"},
        {{"summary", "--name", "pi=x"}, "--name pi=x: 'pi' is not a numeric IP address"},
        {{"--calibrate", "Thermometer=°C:x:0"},
         "--calibrate Thermometer=°C:x:0: scale 'x' is not a decimal number"},
        {{"--calibrate", "Humidity=%:1:0"},
         "--calibrate Humidity=%:1:0: 'Humidity' is not a label of a reading: Potentiometer or "
         "Thermometer"},
        {{"--calibrate", "Thermometer=°C:0.1:0", "--calibrate", "Thermometer=K:0.1:273.15"},
         "--calibrate Thermometer=K:0.1:273.15: Thermometer already has a calibration"},
        {{"--keep", "30"}, "--keep 30: needs its unit: s, m, h or d (e.g. 30d)"},
        {{"--keep", "0d"}, "--keep 0d: must be longer than 0"},
        {{"--keep", "36501d"}, "--keep 36501d: must be at most 36500d"},
        {{"--pack-after", "5"}, "--pack-after 5: needs its unit: s, m, h or d (e.g. 30d), or off"},
        {{"--pack-after", "36501d"}, "--pack-after 36501d: must be at most 36500d"},
        {{"--keep-summaries", "0d"}, "--keep-summaries 0d: must be longer than 0"},
        {{"prune", "--before", "-1d", "--summaries-before", "soon"},
         "--summaries-before soon: not a date or time" + forms},
        {{"pack", "--before", "later"}, "--before later: not a date or time" + forms},
        {{"--keep", "-30d"}, "--keep -30d: must be N with 1..9 digits and s, m, h or d (e.g. 30d)"},
        {{"--keep", "2w"}, "--keep 2w: the unit must be s, m, h or d (e.g. 30d)"},
        {{"prune"}, "--before is required"},
        {{"prune", "--before", "2026-02-30"},
         "--before 2026-02-30: February 2026 has no day 30" + forms},
    };
    for (const auto& [args, message] : bad) {
        std::vector<std::string> full = args;
        const bool command =
            args[0] == "export" || args[0] == "summary" || args[0] == "prune" || args[0] == "pack";
        // --db must follow the command where there is one, so that the command's own option is
        // set: {"export"} becomes export --db PATH, while {"--bogus"} becomes --db PATH --bogus.
        // run then adds the program in front.
        full.insert(full.begin() + (command ? 1 : 0), {"--db", db});
        EXPECT_EQ(run(full, out), 2) << message;
        EXPECT_NE(out.find("quorvel-server: " + message), std::string::npos)
            << "want: " << message << "\ngot: " << out;
    }
    // Checked once after all cases: a command line that is refused must not have created the
    // database it names, not even when the bad value comes after a valid --db.
    EXPECT_FALSE(std::filesystem::exists(db));
}

}  // namespace
}  // namespace quorvel::server
