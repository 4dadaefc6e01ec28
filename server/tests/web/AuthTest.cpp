// The web view opened to others: HTTP Basic users made by `quorvel-server passwd`, HTTPS with a
// certificate the test makes (openssl), and the warning when neither guards a non-loopback view.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/ServerRun.h"

namespace quorvel::server {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::ServerRun;
using testing::WaitUntil;

// What `quorvel-server passwd USER` prints for the password on its standard input.
std::string PasswdLine(const std::string& user, const std::string& password) {
    // The program as the target runs it (under its emulator in a cross build).
    std::vector<std::string> command = {"/bin/sh", "-c",
                                        "password=$1; shift; printf '%s\\n' \"$password\" | \"$@\"",
                                        "sh", password};
    // The password is $1 and these words follow it, so after the shift "$@" is exactly the server
    // command. Passed as arguments, neither is parsed as shell text, and spaces as in "correct
    // horse" survive.
    for (const std::string& word :
         testsupport::TargetCommand({QUORVEL_SERVER_PATH, "passwd", user})) {
        command.push_back(word);
    }
    testsupport::Process passwd(command);
    // A pipeline's status is that of its last command, so this is the exit code of passwd, not of
    // printf. Waiting for the exit first means the output read below is complete.
    EXPECT_EQ(testing::ExitCode(passwd), 0) << passwd.Err();
    // The password is never shown.
    EXPECT_EQ(passwd.Out().find(password), std::string::npos);
    EXPECT_EQ(passwd.Err().find(password), std::string::npos);
    return passwd.Out();
}

// Each test gets its own folder, certificate, users file and server, with two rows already stored
// and visible. A fatal failure in SetUp keeps the test body from running.
class AuthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string line = PasswdLine("alice", "correct horse");
        // regex_match covers the whole output: one entry, its hash free of colons and spaces, and
        // the closing newline.
        ASSERT_TRUE(std::regex_match(line, std::regex("alice:\\$y\\$[^:\\s]+\n"))) << line;
        users_ = (dir_ / "users").string();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the server starts. As line brings its own newline, the file also holds a blank
        // line besides the remark at its top.
        std::ofstream(users_) << "# the web view's users\n" << line << "\n";
        cert_ = (dir_ / "cert.pem").string();
        key_ = (dir_ / "key.pem").string();
        testsupport::Process openssl(
            {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key_, "-out", cert_});
        ASSERT_EQ(testing::ExitCode(openssl), 0) << openssl.Err();
        server_ = std::make_unique<ServerRun>(
            dir_, std::vector<std::string>{"--quiet", "--http", "127.0.0.1:0", "--http-users",
                                           users_, "--http-tls", cert_, key_});
        std::smatch match;
        const std::string log = server_->Log();
        ASSERT_TRUE(std::regex_search(log, match,
                                      std::regex("web view on https://127\\.0\\.0\\.1:([0-9]+)/")))
            << log;
        port_ = std::stoi(match[1]);
        Peer peer(server_->Port());
        ASSERT_TRUE(peer.SendMessages({"TWO\n", "Thermometer4321"}));
        ASSERT_TRUE(WaitUntil([&] { return server_->Rows().size() == 2; }));
        // The web view learns of rows just after the database holds them.
        ASSERT_TRUE(WaitUntil([&] {
            const auto res = Client("alice", "correct horse")->Get("/metrics");
            return res && res->body.find("4321") != std::string::npos;
        }));
    }

    // A fresh client, and so a fresh connection, per call. An empty user sends no credentials at
    // all, which is the first case of the password test.
    std::unique_ptr<httplib::SSLClient> Client(const std::string& user = "",
                                               const std::string& password = "") {
        auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
        client->set_ca_cert_path(cert_.c_str());
        client->enable_server_certificate_verification(true);
        client->set_connection_timeout(5s);
        if (!user.empty()) client->set_basic_auth(user.c_str(), password.c_str());
        return client;
    }

    testsupport::TempDir dir_;
    std::string users_, cert_, key_;
    // Declared after dir_, so it is destroyed first and the server's files outlast the ServerRun.
    std::unique_ptr<ServerRun> server_;
    int port_ = 0;
};

// Four paths by four sets of credentials give sixteen requests. An unknown user with a valid
// password must get the same answer as a known user with a wrong one.
TEST_F(AuthTest, OnlyTheRightPasswordReadsAnythingAndOnlyOverHttps) {
    struct Case {
        const char* user;
        const char* password;
        int status;
    } const cases[] = {
        {"", "", 401},
        {"alice", "wrong horse", 401},
        {"bob", "correct horse", 401},
        {"alice", "correct horse", 200},
    };
    for (const char* path : {"/api/devices", "/api/messages?device=127.0.0.1", "/metrics", "/"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(path) + " as " + c.user + ":" + c.password);
            const auto res = Client(c.user, c.password)->Get(path);
            ASSERT_TRUE(res) << httplib::to_string(res.error());
            EXPECT_EQ(res->status, c.status);
            if (c.status == 401) {
                EXPECT_EQ(res->get_header_value("WWW-Authenticate").rfind("Basic realm=", 0), 0u);
                // No data of any device in the answer.
                EXPECT_EQ(res->body, "{\"error\":\"authentication required\"}\n");
            } else if (std::string(path) != "/") {
                // The metrics are known by the reading 4321 and the API answers by the device's
                // address; for "/" the status alone is checked.
                EXPECT_NE(res->body.find(std::string(path) == "/metrics" ? "4321" : "127.0.0.1"),
                          std::string::npos)
                    << res->body;
            }
        }
    }
    // Plain HTTP to the HTTPS port gets nothing.
    httplib::Client plain("127.0.0.1", port_);
    // Short limits, since a server waiting for a TLS handshake may leave a plain request
    // unanswered. No answer passes, and so does an answer without the device's address.
    plain.set_connection_timeout(2s);
    plain.set_read_timeout(2s);
    plain.set_basic_auth("alice", "correct horse");
    const auto res = plain.Get("/api/devices");
    EXPECT_TRUE(!res || res->body.find("127.0.0.1") == std::string::npos);
    EXPECT_EQ(server_->Stop(), 0) << server_->Log();
}

TEST_F(AuthTest, TheEventStreamHonoursTheUsers) {
    // Refused before it subscribes; with the password it opens and brings a new row.
    const auto refused = Client("alice", "wrong horse")->Get("/api/events");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->body.find("Thermometer"), std::string::npos);
    std::string seen;
    // The stream's Get below blocks this thread, so the new row has to come from another. No
    // ASSERT may stand between here and the join: an early return would destroy a joinable thread
    // and end the program.
    std::thread sender([&] {
        // Once the stream below has subscribed.
        const auto metrics = Client("alice", "correct horse");
        WaitUntil([&] {
            const auto res = metrics->Get("/metrics");
            // The newlines on both sides pin the whole line, so a count of 10 does not pass for 1.
            // The refused request must not have been counted either.
            return res && res->body.find("\nquorvel_event_subscribers 1\n") != std::string::npos;
        });
        Peer peer(server_->Port());
        peer.SendMessages({"TWO\n", "Thermometer777"});
        std::this_thread::sleep_for(1500ms);
    });
    const auto client = Client("alice", "correct horse");
    // Ends the Get when the stream stays silent for 5 s, so a row that never arrives fails the
    // checks below instead of hanging the test.
    client->set_read_timeout(5s);
    const auto res = client->Get("/api/events", [&](const char* data, std::size_t size) {
        // An event may be split between calls, so the search runs over everything received so far.
        // Returning false makes httplib cancel the request, the way out of a stream with no end;
        // the test therefore judges seen, not the result.
        seen.append(data, size);
        return seen.find("Thermometer\",777") == std::string::npos;
    });
    sender.join();
    EXPECT_NE(seen.find(": subscribed"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Thermometer\",777"), std::string::npos) << seen;
    EXPECT_EQ(server_->Stop(), 0) << server_->Log();
}

// Open to the network without users or TLS: the log says who can read it. A bad users file or
// certificate ends the start with status 1.
TEST(WebExposure, AViewOffLoopbackWithoutGuardsIsWarnedOf) {
    testsupport::TempDir dir;
    // Kept without the address, so the second server's log can be searched for the warning in any
    // form.
    const std::string warning =
        "is not on a loopback address and has neither --http-users nor --http-tls: anyone who "
        "can reach the port can read every device";
    {
        // The names "open" and "loopback" give the two servers separate databases in the one
        // folder. The log repeats the address as it was asked for, with port 0.
        ServerRun open(dir, {"--quiet", "--http", "0.0.0.0:0"}, "open");
        EXPECT_NE(open.Log().find("warning: the web view on 0.0.0.0:0 " + warning),
                  std::string::npos)
            << open.Log();
        EXPECT_EQ(open.Stop(), 0);
    }
    ServerRun loopback(dir, {"--quiet", "--http", "127.0.0.1:0"}, "loopback");
    EXPECT_EQ(loopback.Log().find(warning), std::string::npos) << loopback.Log();
    EXPECT_EQ(loopback.Stop(), 0);
    // A password in the clear where a hash belongs, so the file exists but its entry is
    // unacceptable.
    std::ofstream(dir / "plain-users") << "alice:secret\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--http-users", (dir / "plain-users").string()},
          std::vector<std::string>{"--http-users", (dir / "missing").string()},
          std::vector<std::string>{"--http-tls", (dir / "no.pem").string(),
                                   (dir / "no.key").string()}}) {
        // Started as a bare Process because ServerRun throws when the server never reports that it
        // is listening, and here that is the expected outcome.
        std::vector<std::string> argv = {
            QUORVEL_SERVER_PATH,        "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--db",
            (dir / "never.db").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::Process refused(testsupport::TargetCommand(argv));
        // A server that started after all would still be running at the limit, giving -1 rather
        // than 1.
        EXPECT_EQ(testing::ExitCode(refused), 1) << refused.Err();
        EXPECT_NE(refused.Err().find("error: "), std::string::npos) << refused.Err();
        // The error may name the file or the line, but must not repeat the password found there.
        EXPECT_EQ(refused.Err().find("secret"), std::string::npos) << refused.Err();
    }
}

}  // namespace
}  // namespace quorvel::server
