#include "cli/SummaryCommand.h"

#include <iostream>

#include "Storage.h"
#include "Summary.h"

namespace quorvel::server::cli {

CLI::App* AddSummaryCommand(CLI::App& app, SummaryOptions& options) {
    CLI::App* command = app.add_subcommand(
        "summary",
        "Per device: first and last message, latest count and readings, clock offset, messages "
        "and invalid messages per channel (reads the database only)");
    command->add_option("--db", options.db, "SQLite database file")
        ->type_name("PATH")
        ->capture_default_str();
    return command;
}

int RunSummary(const SummaryOptions& options) {
    try {
        MessageStore store(options.db, MessageStore::Mode::kRead);
        // Whole before it is written, so a failure leaves standard output empty.
        const std::string text = FormatSummary(Summarize(store));
        std::cout << text << std::flush;
        return std::cout ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "quorvel-server summary: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace quorvel::server::cli
