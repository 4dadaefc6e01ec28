// `quorvel-server import`: stores the messages of spill files, once.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace quorvel::server::cli {

struct ImportOptions {
    std::string db = "quorvel.db";
    std::vector<std::string> files;
};

CLI::App* AddImportCommand(CLI::App& app, ImportOptions& options);

// Stores each file's messages with their own receive times, in their order, skipping those the
// database already holds (an import run before); returns the exit status.
int RunImport(const ImportOptions& options);

}  // namespace quorvel::server::cli
