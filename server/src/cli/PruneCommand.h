// `quorvel-server prune`: deletes the rows received before a time, once.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace quorvel::server::cli {

struct PruneOptions {
    std::string db = "quorvel.db";
    std::string before;
    std::string summariesBefore;  // empty: every chunk summary is kept
};

CLI::App* AddPruneCommand(CLI::App& app, PruneOptions& options);

// Checks the options (throws UsageError), then deletes; returns the exit status.
int RunPrune(const PruneOptions& options);

}  // namespace quorvel::server::cli
