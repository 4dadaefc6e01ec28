// --config FILE: the server's options as "key = value" lines, read by CLI11's own config
// support; what is given on the command line wins. This checks the file's keys before CLI11
// reads it, and names the file, the line and the key of a value that is refused.
#pragma once

#include <CLI/CLI.hpp>
#include <map>
#include <string>
#include <vector>

#include "cli/Usage.h"

namespace quorvel::server::cli {

class ConfigFile {
  public:
    // The option --config of app, which CLI11 then reads.
    static CLI::Option* Add(CLI::App& app);

    // Finds --config FILE in argv and checks FILE's lines against the options of app: a line
    // that is not "key = value" (or a comment, blank, or [section]) or names no option is a
    // UsageError "FILE:LINE: ...". Without --config it does nothing.
    void Check(const CLI::App& app, int argc, char** argv);

    // The error again, prefixed with "FILE:LINE: key KEY: " when the option it names was set by
    // the file rather than the command line; else as it is.
    std::string Locate(const std::string& message) const;

  private:
    std::string path_;
    std::map<std::string, int> lines_;        // key -> the last line that set it
    std::vector<std::string> onCommandLine_;  // options given as arguments
};

}  // namespace quorvel::server::cli
