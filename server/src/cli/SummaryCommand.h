// `quorvel-server summary`: one table per device of what the database holds.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace quorvel::server::cli {

struct SummaryOptions {
    std::string db = "quorvel.db";
    std::vector<std::string> names;  // ADDR=NAME
};

CLI::App* AddSummaryCommand(CLI::App& app, SummaryOptions& options);

// Checks the options (throws UsageError), then prints the summary; returns the exit status.
int RunSummary(const SummaryOptions& options);

}  // namespace quorvel::server::cli
