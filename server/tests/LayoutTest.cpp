// The folders of server/src and what each may include (server/README.md, "Layout"): every
// include names its folder, no folder includes one above it, and no files include each other
// in a circle.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

// Each folder and the folders it may include besides itself, lowest first. "" is src itself,
// where Main.cpp sits on top of everything.
const std::map<std::string, std::set<std::string>> kMayInclude = {
    {"wire", {}},
    {"common", {"wire"}},
    {"store", {"wire", "common"}},
    {"output", {"wire", "common", "store"}},
    {"ingest", {"wire", "common", "store", "output"}},
    {"web", {"wire", "common", "store", "output", "ingest"}},
    {"cli", {"wire", "common", "store", "output"}},
    {"", {"wire", "common", "store", "output", "ingest", "web", "cli"}},
};

std::string FolderOf(const std::string& relative) {
    const auto slash = relative.find('/');
    return slash == std::string::npos ? "" : relative.substr(0, slash);
}

std::vector<std::string> QuotedIncludes(const fs::path& file) {
    static const std::regex kInclude(R"re(^\s*#\s*include\s+"([^"]+)")re");
    std::vector<std::string> includes;
    std::ifstream in(file);
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
        if (std::regex_search(line, match, kInclude)) includes.push_back(match[1]);
    }
    return includes;
}

// What breaks the layout of the source tree at src, one text per fault.
std::vector<std::string> LayoutFaults(const fs::path& src) {
    std::vector<std::string> faults;
    std::map<std::string, std::vector<std::string>> edges;  // file -> the files it includes
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const auto extension = entry.path().extension();
        if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
        const std::string file = entry.path().lexically_relative(src).generic_string();
        const std::string folder = FolderOf(file);
        const auto allowed = kMayInclude.find(folder);
        if (allowed == kMayInclude.end()) {
            faults.push_back(file + ": in a folder without a rule");
            continue;
        }
        for (const std::string& included : QuotedIncludes(entry.path())) {
            if (!fs::exists(src / included)) {
                faults.push_back(file + ": includes \"" + included + "\", not a file of src");
                continue;
            }
            const std::string target = FolderOf(included);
            if (target != folder && allowed->second.count(target) == 0) {
                faults.push_back(file + ": includes \"" + included + "\" of a higher folder");
            }
            edges[file].push_back(included);
        }
    }
    // A circle of includes, found by a depth-first walk.
    std::map<std::string, int> state;  // 1 on the current path, 2 done
    std::function<void(const std::string&, std::vector<std::string>&)> walk =
        [&](const std::string& file, std::vector<std::string>& path) {
            state[file] = 1;
            path.push_back(file);
            for (const std::string& next : edges[file]) {
                if (state[next] == 1) {
                    std::string circle;
                    for (auto it = std::find(path.begin(), path.end(), next); it != path.end();
                         ++it) {
                        circle += *it + " -> ";
                    }
                    faults.push_back("circle: " + circle + next);
                } else if (state[next] == 0) {
                    walk(next, path);
                }
            }
            path.pop_back();
            state[file] = 2;
        };
    for (const auto& [file, includes] : edges) {
        std::vector<std::string> path;
        if (state[file] == 0) walk(file, path);
    }
    return faults;
}

std::string Joined(const std::vector<std::string>& faults) {
    std::string text;
    for (const std::string& fault : faults) text += fault + "\n";
    return text;
}

TEST(LayoutTest, TheServerSourcesKeepTheirFolders) {
    const fs::path src = fs::path(QUORVEL_SERVER_SOURCE_DIR) / "src";
    ASSERT_TRUE(fs::exists(src / "Main.cpp")) << src;
    const auto faults = LayoutFaults(src);
    EXPECT_TRUE(faults.empty()) << Joined(faults);
}

// The check itself, on a small tree with one fault of each kind.
TEST(LayoutTest, FindsEveryKindOfFault) {
    testsupport::TempDir dir;
    for (const char* folder : {"wire", "store", "output", "extra"}) {
        fs::create_directories(dir / folder);
    }
    const std::vector<std::pair<std::string, std::string>> files = {
        {"wire/A.h", "#include \"wire/B.h\"\n"},
        {"wire/B.h", "#include \"wire/A.h\"\n"},
        {"output/Export.h", "#include <string>\n"},
        {"store/Spill.cpp", "#include \"output/Export.h\"\n#include \"Storage.h\"\n"},
        {"extra/Odd.h", ""},
        {"Main.cpp", "#include \"store/Spill.cpp\"\n#include \"wire/A.h\"\n"},
    };
    for (const auto& [name, text] : files) dir.Write(name, text);

    const auto faults = LayoutFaults(dir.Path());
    const std::set<std::string> found(faults.begin(), faults.end());
    const std::set<std::string> expected = {
        "store/Spill.cpp: includes \"output/Export.h\" of a higher folder",
        "store/Spill.cpp: includes \"Storage.h\", not a file of src",
        "extra/Odd.h: in a folder without a rule",
        "circle: wire/A.h -> wire/B.h -> wire/A.h",
    };
    EXPECT_EQ(found, expected) << Joined(faults);
}

}  // namespace
