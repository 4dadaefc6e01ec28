/*
 * Declares the export subcommand, turns its text options into a row filter and a format, and
 * streams the matching rows to standard output. CLI11 fills ExportOptions while parsing; RunExport
 * then validates everything before it opens the store. Bad option values leave as UsageError,
 * while failures of the store or the export become a message on standard error and status 1.
 */
#include "cli/ExportCommand.h"
#include "store/OpenStore.h"

#include <iostream>
#include <memory>

#include "cli/Usage.h"
#include "common/TimeBound.h"

namespace quorvel::server::cli {

namespace {

// These names are also spelled out in the help text of --kind, so a change here needs the same
// change there.
constexpr const char* kKinds[] = {"greeting",         "count",     "time",         "reading",
                                  "unknown-greeting", "over-long", "unterminated", "cut-by-stop"};
constexpr const char* kLabels[] = {"Potentiometer", "Thermometer"};

// An absent option passes. N is deduced from the array, so a longer list needs no other change
// here. The list is built while searching and used only when nothing matched, e.g. "must be one of
// Potentiometer, Thermometer".
template <std::size_t N>
void RequireOneOf(const char* option, const std::optional<std::string>& value,
                  const char* const (&allowed)[N]) {
    if (!value) return;
    std::string list;
    for (const char* name : allowed) {
        if (*value == name) return;
        list += list.empty() ? "" : ", ";
        list += name;
    }
    throw UsageError(option, *value, "must be one of " + list);
}

// An absent option stays empty, which leaves that side of the range open. A fault in the text is
// reported along with the accepted forms.
std::optional<std::string> Bound(const char* option, const std::optional<std::string>& text,
                                 std::int64_t nowMicros) {
    if (!text) return std::nullopt;
    const TimeBound bound = ParseTimeBound(*text, nowMicros);
    if (!bound.fault.empty()) {
        throw UsageError(option, *text, bound.fault + "; " + kTimeBoundForms);
    }
    return bound.utc;
}

}  // namespace

// CLI11 keeps references to the fields of options and writes them during parsing, so options must
// outlive the parse of app.
CLI::App* AddExportCommand(CLI::App& app, ExportOptions& options) {
    CLI::App* command = app.add_subcommand(
        "export", "Write the stored messages to standard output, in order of arrival");
    command->add_option("--db", options.db, "SQLite database file or PostgreSQL connection URI")
        ->type_name("PATH")
        ->capture_default_str();
    command->add_option("--device", options.device, "Only this device (the client's address)")
        ->type_name("ADDR");
    command
        ->add_option("--since", options.since,
                     "Only messages received at or after this time: YYYY-MM-DD, "
                     "YYYY-MM-DDTHH:MM:SS[.FFFFFF][Z|+HH:MM|-HH:MM] (UTC without an offset), "
                     "or -N with s, m, h or d back from now (e.g. -1h)")
        ->type_name("TIME");
    command->add_option("--until", options.until, "Only messages received before this time")
        ->type_name("TIME");
    command
        ->add_option("--kind", options.kind,
                     "Only this kind: greeting, count, time, reading, unknown-greeting, "
                     "over-long, unterminated or cut-by-stop")
        ->type_name("KIND");
    command
        ->add_option("--label", options.label,
                     "Only readings of this label: Potentiometer or Thermometer")
        ->type_name("LABEL");
    command->add_option("--format", options.format, "Output format: csv or jsonl")
        ->type_name("csv|jsonl")
        ->required();
    return command;
}

RowFilter ExportFilter(const ExportOptions& options, std::int64_t nowMicros) {
    RequireOneOf("--kind", options.kind, kKinds);
    RequireOneOf("--label", options.label, kLabels);
    RowFilter filter;
    filter.device = options.device;
    // Both bounds count back from the same nowMicros, so -2h and -1h always lie exactly one hour
    // apart.
    filter.since = Bound("--since", options.since, nowMicros);
    filter.until = Bound("--until", options.until, nowMicros);
    filter.kind = options.kind;
    filter.label = options.label;
    // Equal bounds are refused too: since is inclusive and until exclusive, so the range would be
    // empty. With --since -1h, an --until of -2h fails here, and the message also shows the
    // resolved start, as "-1h" alone names no time.
    if (filter.since && filter.until && *filter.until <= *filter.since) {
        throw UsageError("--until", *options.until,
                         "is not after --since " + *options.since + " (" + *filter.since + ")");
    }
    return filter;
}

// The match is exact, so "CSV" is refused.
ExportFormat ExportFormatOf(const ExportOptions& options) {
    if (options.format == "csv") return ExportFormat::kCsv;
    if (options.format == "jsonl") return ExportFormat::kJsonl;
    throw UsageError("--format", options.format, "must be csv or jsonl");
}

int RunExport(const ExportOptions& options) {
    // Both checks stand outside the try block: a UsageError has to reach the caller rather than be
    // caught below as a failed export.
    const RowFilter filter = ExportFilter(options, NowMicros());
    const ExportFormat format = ExportFormatOf(options);
    try {
        const std::unique_ptr<MessageStore> store =
            OpenStore(options.db, MessageStore::Mode::kRead);
        ExportMessages(*store, filter, format, std::cout);
        // A failed write sets the stream's state without throwing, so it is tested here to keep
        // output that was cut off from counting as success.
        return std::cout ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "quorvel-server export: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace quorvel::server::cli
