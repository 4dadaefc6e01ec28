#include "cli/ImportCommand.h"

#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "common/RowFormat.h"
#include "common/TimeBound.h"
#include "store/MessageStore.h"
#include "store/OpenStore.h"

namespace quorvel::server::cli {

namespace {

// Rows per transaction: a server writing beside this waits behind one of them at most.
constexpr std::size_t kRowsAtATime = 2000;

// What tells one stored message from another: its connection, its receive time, its bytes.
using RowKey = std::tuple<std::string, std::string, std::string, std::string>;
RowKey KeyOf(const MessageRow& row) { return {row.receivedAt, row.peer, row.kind, row.raw}; }

// The rows of a spill file, in its order. A last line cut short (the disk filled while it was
// written) is left out and said so; any other line that is not a row makes the file refused.
std::vector<MessageRow> ReadSpill(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<MessageRow> rows;
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        const bool last = in.eof();
        std::string fault;
        auto row = ParseJsonLine(line, &fault);
        if (!row && last) {
            std::cerr << "quorvel-server import: " << path << ": line " << number
                      << " is cut short (" << line.size() << " bytes without a line end); "
                      << "it is not imported\n";
            break;
        }
        if (!row || !ParseUtcMicros(row->receivedAt)) {
            throw std::runtime_error(
                path + ": line " + std::to_string(number) + " is not a spilled message" +
                (fault.empty() ? "" : ": " + fault) + "; nothing of the file was imported");
        }
        rows.push_back(std::move(*row));
    }
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return rows;
}

// How many of each message the database holds already between the file's first and last
// receive time.
std::map<RowKey, std::size_t> StoredBetween(MessageStore& store,
                                            const std::vector<MessageRow>& rows) {
    std::int64_t first = *ParseUtcMicros(rows.front().receivedAt);
    std::int64_t last = first;
    for (const MessageRow& row : rows) {
        const std::int64_t at = *ParseUtcMicros(row.receivedAt);
        first = std::min(first, at);
        last = std::max(last, at);
    }
    RowFilter filter;
    filter.since = FormatUtcMicros(first);
    filter.until = FormatUtcMicros(last + 1);
    std::map<RowKey, std::size_t> stored;
    store.Read(filter, [&](const MessageRow& row) { ++stored[KeyOf(row)]; });
    return stored;
}

}  // namespace

CLI::App* AddImportCommand(CLI::App& app, ImportOptions& options) {
    CLI::App* command = app.add_subcommand(
        "import",
        "Store the messages of spill files (PREFIX.spill-TIME.jsonl) with their own receive "
        "times, in their order; messages already stored (an earlier import) are not stored again");
    command
        ->add_option("--db", options.db,
                     "SQLite database file (must exist) or PostgreSQL connection URI")
        ->type_name("PATH")
        ->capture_default_str();
    command->add_option("SPILL", options.files, "Spill files")->required();
    return command;
}

int RunImport(const ImportOptions& options) {
    try {
        const std::unique_ptr<MessageStore> store =
            OpenStore(options.db, MessageStore::Mode::kUpdate);
        for (const std::string& path : options.files) {
            const std::vector<MessageRow> rows = ReadSpill(path);
            std::size_t imported = 0;
            std::size_t already = 0;
            if (!rows.empty()) {
                // The i-th of equal messages in the file is stored when the database holds
                // fewer than i of them: twice imported is once stored.
                std::map<RowKey, std::size_t> left = StoredBetween(*store, rows);
                std::vector<MessageRow> batch;
                for (const MessageRow& row : rows) {
                    auto at = left.find(KeyOf(row));
                    if (at != left.end() && at->second > 0) {
                        --at->second;
                        ++already;
                        continue;
                    }
                    batch.push_back(row);
                    if (batch.size() == kRowsAtATime) {
                        store->Insert(batch);
                        imported += batch.size();
                        batch.clear();
                    }
                }
                store->Insert(batch);
                imported += batch.size();
            }
            std::cout << "imported " << imported << " messages from " << path;
            if (already > 0) std::cout << "; " << already << " were stored already";
            std::cout << '\n' << std::flush;
        }
        return std::cout ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "quorvel-server import: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace quorvel::server::cli
