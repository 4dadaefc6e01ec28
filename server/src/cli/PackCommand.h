// `quorvel-server pack`: packs the rows received before a time into chunks, once.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace quorvel::server::cli {

struct PackOptions {
    std::string db = "quorvel.db";
    std::string before = "-5m";
};

CLI::App* AddPackCommand(CLI::App& app, PackOptions& options);

// Checks the options (throws UsageError), then packs; returns the exit status.
int RunPack(const PackOptions& options);

}  // namespace quorvel::server::cli
