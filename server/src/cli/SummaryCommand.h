// `quorvel-server summary`: one table per device of what the database holds.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace quorvel::server::cli {

struct SummaryOptions {
    std::string db = "quorvel.db";
};

CLI::App* AddSummaryCommand(CLI::App& app, SummaryOptions& options);

// Returns the exit status.
int RunSummary(const SummaryOptions& options);

}  // namespace quorvel::server::cli
