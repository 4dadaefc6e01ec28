// Writes stored messages as CSV or JSON Lines.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "Storage.h"

namespace quorvel::server {

enum class ExportFormat { kCsv, kJsonl };

// The header line of the CSV form (without its line end). The JSON keys are the same names but
// raw_escaped, which JSON does not need: its raw is a string or an array of byte values.
extern const char* const kExportColumns;

// True for bytes that are valid UTF-8 text.
bool IsUtf8(std::string_view bytes);
// True for UTF-8 text without control characters other than tab, line feed and carriage
// return: what a CSV field can hold as it is.
bool IsPlainText(std::string_view bytes);

// One row as a CSV record (RFC 4180 quoting, "\r\n" at the end). raw is the message's text as it
// was sent when IsPlainText, with raw_escaped 0; otherwise the log's escaped form (\x01, \\, \")
// with raw_escaped 1. Absent values are empty.
std::string FormatCsv(const MessageRow& row);
// One row as a JSON object line. raw is the message's text when it is UTF-8, with JSON's own
// escaping; otherwise the array of its byte values. Absent values are null.
std::string FormatJsonLine(const MessageRow& row);

// Writes every row of the store that passes filter; returns how many. The output is held back
// (in memory, then in a temporary file) until the whole read has succeeded: on an error nothing
// reaches out and the error is thrown.
std::size_t ExportMessages(MessageStore& store, const RowFilter& filter, ExportFormat format,
                           std::ostream& out);

}  // namespace quorvel::server
