// `quorvel-server passwd USER`: one line for --http-users, "USER:HASH", on standard output.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace quorvel::server::cli {

struct PasswdOptions {
    std::string user;
};

CLI::App* AddPasswdCommand(CLI::App& app, PasswdOptions& options);

// Reads the password from the terminal without echo (asked twice), or as the first line of
// standard input when that is no terminal; never shows or logs it. Returns the exit status.
int RunPasswd(const PasswdOptions& options);

}  // namespace quorvel::server::cli
