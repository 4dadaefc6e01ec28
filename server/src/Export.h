// Writes stored messages as CSV or JSON Lines.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "Storage.h"

namespace quorvel::server {

enum class ExportFormat { kCsv, kJsonl };

// The header line of the CSV form (without its line end); the JSON keys are the same names.
extern const char* const kExportColumns;

// One row as a CSV record (RFC 4180 quoting, "\r\n" at the end) or a JSON object line.
// raw is shown with EscapeBytes; absent values are empty (CSV) or null (JSON).
std::string FormatCsv(const MessageRow& row);
std::string FormatJsonLine(const MessageRow& row);

// Writes every row of the store that passes filter; returns how many.
std::size_t ExportMessages(MessageStore& store, const RowFilter& filter, ExportFormat format,
                           std::ostream& out);

// Reads a time for --since: "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SS" or with a fraction, each with an
// optional trailing "Z" (always UTC; a blank may stand for the "T"). Returns the form that
// received_at uses, to compare as text, or nullopt.
std::optional<std::string> NormalizeSince(std::string_view text);

}  // namespace quorvel::server
