/*
 * Declares the pack subcommand and runs it as a series of bounded steps against a store opened for
 * update. RunPack resolves the time limit first, repeats Pack until a step comes up short, then
 * prints the totals and the store's counts.
 */
#include "cli/PackCommand.h"

#include <iostream>
#include <memory>

#include "cli/Usage.h"
#include "common/TimeBound.h"
#include "output/Summary.h"
#include "store/MessageStore.h"
#include "store/OpenStore.h"

namespace quorvel::server::cli {

CLI::App* AddPackCommand(CLI::App& app, PackOptions& options) {
    CLI::App* command = app.add_subcommand(
        "pack",
        "Pack the counts, times and readings received before a time into chunks, a few at a "
        "time (a running server may go on writing beside it); reads give the same rows after");
    command
        ->add_option("--db", options.db,
                     "SQLite database file (must exist) or PostgreSQL connection URI")
        ->type_name("PATH")
        ->capture_default_str();
    command
        ->add_option("--before", options.before,
                     "Pack messages received before this time: the forms of export's --since, "
                     "e.g. 2024-03-01 or -10m")
        ->type_name("TIME")
        ->capture_default_str();
    return command;
}

int RunPack(const PackOptions& options) {
    // Resolved once, before the loop, so a relative limit such as -5m does not move forward while
    // packing runs. A bad value is thrown outside the try block and reaches the caller as
    // UsageError.
    const TimeBound before = ParseTimeBound(options.before, NowMicros());
    if (!before.fault.empty()) {
        throw UsageError("--before", options.before, before.fault + "; " + kTimeBoundForms);
    }
    try {
        const std::unique_ptr<MessageStore> store =
            OpenStore(options.db, MessageStore::Mode::kUpdate);
        std::size_t packed = 0;
        std::size_t examined = 0;
        for (;;) {
            const std::size_t rows = store->PackRowsPerTransaction();
            const MessageStore::PackResult step = store->Pack(before.utc, rows);
            packed += step.packed;
            examined += step.examined;
            // A step that examined fewer rows than it asked for is the last. With 1000 rows a
            // step, 2500 rows take steps of 1000, 1000 and 500; exactly 2000 take a third step
            // that examines none.
            if (step.examined < rows) break;
        }
        const MessageStore::StoredCounts counts = store->Counts();
        std::cout << "packed " << packed << " of " << examined << " messages received before "
                  << before.utc << "\n"
                  << FormatStoredCounts(counts) << std::flush;
        return std::cout ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "quorvel-server pack: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace quorvel::server::cli
