// `quorvel-server export`: the stored messages as CSV or JSON Lines on standard output.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "output/Export.h"
#include "store/MessageStore.h"

namespace quorvel::server::cli {

struct ExportOptions {
    std::string db = "quorvel.db";
    std::optional<std::string> device;
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::string> kind;
    std::optional<std::string> label;
    std::string format;
};

CLI::App* AddExportCommand(CLI::App& app, ExportOptions& options);

// The row filter and format the options ask for; throws UsageError for a value it cannot use.
// nowMicros is the time that "-1h" and the like count back from.
RowFilter ExportFilter(const ExportOptions& options, std::int64_t nowMicros);
ExportFormat ExportFormatOf(const ExportOptions& options);

// Checks the options (throws UsageError), then exports; returns the exit status.
int RunExport(const ExportOptions& options);

}  // namespace quorvel::server::cli
