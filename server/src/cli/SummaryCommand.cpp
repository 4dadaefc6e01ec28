#include "cli/SummaryCommand.h"
#include "store/OpenStore.h"

#include <iostream>
#include <memory>

#include "cli/Usage.h"
#include "output/Summary.h"
#include "store/SqliteStore.h"

namespace quorvel::server::cli {

CLI::App* AddSummaryCommand(CLI::App& app, SummaryOptions& options) {
    CLI::App* command = app.add_subcommand(
        "summary",
        "Per device: first and last message, latest count and readings, clock offset, messages "
        "and invalid messages per channel; how many messages are packed and how many are rows "
        "(reads the database only)");
    command->add_option("--db", options.db, "SQLite database file or PostgreSQL connection URI")
        ->type_name("PATH")
        ->capture_default_str();
    command
        ->add_option("--name", options.names,
                     "Show a device by a name beside its address (ADDR=NAME, repeatable; the "
                     "server's --name values)")
        ->type_name("ADDR=NAME");
    return command;
}

int RunSummary(const SummaryOptions& options) {
    DeviceNames names;
    for (const std::string& text : options.names) {
        if (const std::string fault = names.Add(text); !fault.empty()) {
            throw UsageError("--name", text, fault);
        }
    }
    try {
        const std::unique_ptr<MessageStore> store =
            OpenStore(options.db, MessageStore::Mode::kRead);
        // Whole before it is written, so a failure leaves standard output empty.
        const std::string text =
            FormatSummary(Summarize(*store), names) + "\n" + FormatStoredCounts(store->Counts());
        std::cout << text << std::flush;
        return std::cout ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "quorvel-server summary: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace quorvel::server::cli
