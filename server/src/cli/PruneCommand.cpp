#include "cli/PruneCommand.h"
#include "store/OpenStore.h"

#include <iostream>
#include <memory>

#include "cli/Usage.h"
#include "common/TimeBound.h"
#include "store/MessageStore.h"

namespace quorvel::server::cli {

namespace {
// Rows per transaction: a server writing beside this waits behind one of them at most.
constexpr std::size_t kRowsAtATime = 1000;
}  // namespace

CLI::App* AddPruneCommand(CLI::App& app, PruneOptions& options) {
    CLI::App* command = app.add_subcommand(
        "prune",
        "Delete the messages received before a time, a few at a time (a running server may go "
        "on writing beside it)");
    command
        ->add_option("--db", options.db,
                     "SQLite database file (must exist) or PostgreSQL connection URI")
        ->type_name("PATH")
        ->capture_default_str();
    command
        ->add_option("--before", options.before,
                     "Delete messages received before this time: the forms of export's --since, "
                     "e.g. 2024-03-01 or -30d")
        ->type_name("TIME")
        ->required();
    command
        ->add_option("--summaries-before", options.summariesBefore,
                     "Also delete the summaries of chunks received before this time (their "
                     "detail with them)")
        ->type_name("TIME");
    return command;
}

int RunPrune(const PruneOptions& options) {
    const TimeBound before = ParseTimeBound(options.before, NowMicros());
    if (!before.fault.empty()) {
        throw UsageError("--before", options.before, before.fault + "; " + kTimeBoundForms);
    }
    TimeBound summariesBefore;
    if (!options.summariesBefore.empty()) {
        summariesBefore = ParseTimeBound(options.summariesBefore, NowMicros());
        if (!summariesBefore.fault.empty()) {
            throw UsageError("--summaries-before", options.summariesBefore,
                             summariesBefore.fault + "; " + kTimeBoundForms);
        }
    }
    try {
        const std::unique_ptr<MessageStore> store =
            OpenStore(options.db, MessageStore::Mode::kUpdate);
        std::size_t total = 0;
        for (;;) {
            const std::size_t deleted = store->DeleteBefore(before.utc, kRowsAtATime);
            total += deleted;
            if (deleted < kRowsAtATime) break;
        }
        std::cout << "deleted " << total << " messages received before " << before.utc << '\n';
        while (store->FoldSummaries(kRowsAtATime) == kRowsAtATime) {
        }
        if (!summariesBefore.utc.empty()) {
            std::size_t summaries = 0;
            for (;;) {
                const std::size_t deleted =
                    store->DeleteSummariesBefore(summariesBefore.utc, kRowsAtATime);
                summaries += deleted;
                if (deleted < kRowsAtATime) break;
            }
            std::cout << "deleted " << summaries << " summaries of messages received before "
                      << summariesBefore.utc << '\n';
        }
        std::cout << std::flush;
        return std::cout ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "quorvel-server prune: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace quorvel::server::cli
