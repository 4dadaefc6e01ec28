// The simulated board's folder: every change is seen at the next call, with
// the inotify watch and without it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "sim/WatchedFolder.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Each way of changing a file, done right after a call that saw the old state;
// the next call must see the new one.
TEST(WatchedFolderTest, EveryChangeIsSeenAtTheNextCall) {
    const struct {
        const char* what;
        std::optional<std::string> before;
        std::function<void(const TempDir&)> change;
        std::optional<std::string> after;
    } cases[] = {
        {"created", std::nullopt, [](const TempDir& dir) { dir.Write("pin1", "1\n"); }, "1\n"},
        {"rewritten", "0\n", [](const TempDir& dir) { dir.Write("pin1", "1\n"); }, "1\n"},
        {"emptied", "1\n", [](const TempDir& dir) { dir.Write("pin1", ""); }, ""},
        {"removed", "1\n", [](const TempDir& dir) { fs::remove(dir / "pin1"); }, std::nullopt},
        {"renamed into place", "0\n",
         [](const TempDir& dir) {
             dir.Write("pin1.new", "1\n");
             fs::rename(dir / "pin1.new", dir / "pin1");
         },
         "1\n"},
        {"renamed away", "1\n",
         [](const TempDir& dir) { fs::rename(dir / "pin1", dir / "pin1.old"); }, std::nullopt},
    };
    for (const auto& test : cases) {
        TempDir dir;
        if (test.before) {
            dir.Write("pin1", *test.before);
        }
        sim::WatchedFolder folder(dir.Path().string());
        EXPECT_TRUE(folder.Watching());
        // Read twice, so that the second answer comes from what is kept.
        EXPECT_EQ(folder.Read("pin1"), test.before) << test.what;
        EXPECT_EQ(folder.Read("pin1"), test.before) << test.what;
        test.change(dir);
        EXPECT_EQ(folder.Read("pin1"), test.after) << test.what;
        EXPECT_EQ(folder.Read("pin1"), test.after) << test.what;
    }
}

TEST(WatchedFolderTest, AFileBehindALinkIsReadAfreshAtEveryCall) {
    TempDir dir;
    TempDir elsewhere;
    elsewhere.Write("level", "0\n");
    fs::create_symlink(elsewhere / "level", dir / "pin1");
    sim::WatchedFolder folder(dir.Path().string());
    EXPECT_EQ(folder.Read("pin1"), "0\n");
    elsewhere.Write("level", "1\n");
    EXPECT_EQ(folder.Read("pin1"), "1\n");
}

TEST(WatchedFolderTest, LinesGoOnlyIntoALogThatExists) {
    TempDir dir;
    sim::WatchedFolder folder(dir.Path().string());
    folder.Append("spi.log", "16 00\n");
    EXPECT_FALSE(fs::exists(dir / "spi.log"));
    dir.Write("spi.log", "");
    folder.Append("spi.log", "16 00\n");
    folder.Append("spi.log", "00 02\n");
    EXPECT_EQ(dir.Read("spi.log"), "16 00\n00 02\n");
    fs::remove(dir / "spi.log");
    folder.Append("spi.log", "08 00\n");
    EXPECT_FALSE(fs::exists(dir / "spi.log"));
}

// Calls the folder until it answers `expected`, for at most three seconds.
bool Becomes(sim::WatchedFolder& folder, const std::string& name,
             const std::optional<std::string>& expected) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (folder.Read(name) != expected) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Without a watch a missing file is looked for again within a second, and a
// file that exists is read at every call.
TEST(WatchedFolderTest, AFolderThatIsNotThereYetIsLookedAtAgain) {
    TempDir parent;
    fs::path path = parent / "sim";
    sim::WatchedFolder folder(path.string());
    EXPECT_FALSE(folder.Watching());
    EXPECT_EQ(folder.Read("pin1"), std::nullopt);

    fs::create_directory(path);
    parent.Write("sim/pin1", "1\n");
    EXPECT_TRUE(Becomes(folder, "pin1", "1\n"));
    parent.Write("sim/pin1", "0\n");
    EXPECT_EQ(folder.Read("pin1"), "0\n");
}

TEST(WatchedFolderTest, AFolderRemovedAndMadeAgainIsStillRead) {
    TempDir parent;
    fs::path path = parent / "sim";
    fs::create_directory(path);
    parent.Write("sim/pin1", "1\n");
    sim::WatchedFolder folder(path.string());
    EXPECT_TRUE(folder.Watching());
    EXPECT_EQ(folder.Read("pin1"), "1\n");

    fs::remove_all(path);
    EXPECT_EQ(folder.Read("pin1"), std::nullopt);
    fs::create_directory(path);
    parent.Write("sim/pin1", "0\n");
    EXPECT_TRUE(Becomes(folder, "pin1", "0\n"));
    EXPECT_FALSE(folder.Watching());
}

}  // namespace
