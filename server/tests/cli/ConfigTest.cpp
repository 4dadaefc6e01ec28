// --config FILE: the options as key = value lines, the command line winning, and the lines that
// are refused, each named by file, line and key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ServerRun.h"

namespace quorvel::server {
namespace {

using testing::ServerRun;

// Runs the program to its end: its status, and its standard error in err.
int RunProgram(std::vector<std::string> args, std::string& err) {
    // The program's path goes in front, so callers pass only options. args is taken by value, so
    // the caller's own list stays as it was.
    args.insert(args.begin(), QUORVEL_SERVER_PATH);
    testsupport::Process child(testsupport::TargetCommand(args));
    // The status is taken before standard error is read, so err holds what the program wrote up to
    // its end.
    const int code = testing::ExitCode(child);
    err = child.Err();
    return code;
}

// Two runs read the same file, the second with two options added, and the server's log tells which
// values won.
TEST(ConfigTest, TheFileSetsOptionsAndTheCommandLineWins) {
    testsupport::TempDir dir;
    dir.Write("server.conf",
              "# a comment\n\n"
              "allow = 10.0.0.0/8\n"
              "allow = 127.0.0.0/8\n"
              "max-per-address = 7\n"
              "greeting-timeout = 2.5\n"
              "quiet = true\n");
    {
        ServerRun server(dir, {"--config", (dir / "server.conf").string()}, "file");
        // A repeated allow key adds to the list, in the order of the file. The "; " in the
        // searched text marks the end of the list, so a third range would fail the check.
        EXPECT_NE(server.Log().find("allowing 10.0.0.0/8 127.0.0.0/8; "), std::string::npos)
            << server.Log();
        EXPECT_NE(server.Log().find(", 7 per address"), std::string::npos) << server.Log();
        EXPECT_EQ(server.Stop(), 0);
    }
    {
        ServerRun server(dir,
                         {"--config", (dir / "server.conf").string(), "--allow", "127.0.0.1",
                          "--max-per-address", "9"},
                         "args");
        EXPECT_NE(server.Log().find("allowing 127.0.0.1/32; "), std::string::npos) << server.Log();
        EXPECT_NE(server.Log().find(", 9 per address"), std::string::npos) << server.Log();
        EXPECT_EQ(server.Stop(), 0);
    }
}

TEST(ConfigTest, BadLinesUnknownKeysAndBadValuesAreUsageErrors) {
    testsupport::TempDir dir;
    // Only a path: no run here may get as far as creating this database, which the last check of
    // the test confirms.
    const std::string db = (dir / "never.db").string();
    // Line numbers count blank and comment lines too: "http = off", an empty line and "queue-rows
    // = ten" give :3, not :2.
    const struct {
        const char* content;
        const char* message;  // after "FILE"
    } cases[] = {
        {"listen = 127.0.0.1:0\nbogus = 1\n", ":2: unknown key 'bogus'"},
        {"# fine\nlisten\n", ":2: 'listen' is not a \"key = value\" line"},
        {"[server]\nlisten = 127.0.0.1:0\n", ":1: sections are not used: every key stands alone"},
        {"queue-rows =\n", ":1: key 'queue-rows' has no value"},
        {"config = other.conf\n", ":1: unknown key 'config'"},
        {"http = off\n\nqueue-rows = ten\n",
         ":3: key queue-rows: --queue-rows ten: must be a whole number 1..10000000"},
        {"quiet = maybe\n", ":1: key quiet: Could not convert: --quiet = maybe"},
        {"listen = 1.2.3.4:99999\n",
         ":1: key listen: --listen 1.2.3.4:99999: port must be 0..65535"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case has a file of its own, from bad1.conf on, so the path in a message belongs to
        // that case alone.
        const std::string name = "bad" + std::to_string(++n) + ".conf";
        dir.Write(name, c.content);
        const std::string path = (dir / name).string();
        std::string err;
        EXPECT_EQ(RunProgram({"--config", path, "--db", db}, err), 2) << c.content;
        const std::string want = "quorvel-server: --config " + path + c.message;
        EXPECT_NE(err.find(want), std::string::npos) << "want: " << want << "\ngot: " << err;
    }
    // A bad value of the command line is its own, even when the file has the key too.
    dir.Write("good.conf", "max-per-address = 5\n");
    std::string err;
    // 5 in the file is a good value and 0 on the command line is not. The expected message has no
    // "--config FILE" part, so the fault is laid to the command line.
    EXPECT_EQ(
        RunProgram({"--config", (dir / "good.conf").string(), "--db", db, "--max-per-address", "0"},
                   err),
        2);
    EXPECT_NE(err.find("quorvel-server: --max-per-address 0: must be a whole number"),
              std::string::npos)
        << err;
    EXPECT_EQ(RunProgram({"--config", (dir / "missing.conf").string(), "--db", db}, err), 2);
    EXPECT_NE(err.find("missing.conf"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(db));
}

}  // namespace
}  // namespace quorvel::server
