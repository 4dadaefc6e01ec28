// A stored row as one CSV record or one JSON line: the form of exports, of the spill file and
// of the web view's CSV.
#pragma once

#include <string>

#include "common/MessageRow.h"

namespace quorvel::server {

// The header line of the CSV form (without its line end). The JSON keys are the same names but
// raw_escaped, which JSON does not need: its raw is a string or an array of byte values.
extern const char* const kExportColumns;

// One row as a CSV record (RFC 4180 quoting, "\r\n" at the end). raw is the message's text as it
// was sent when IsPlainText, with raw_escaped 0; otherwise the log's escaped form (\x01, \\, \")
// with raw_escaped 1. Absent values are empty.
std::string FormatCsv(const MessageRow& row);
// One row as a JSON object line. raw is the message's text when it is UTF-8, with JSON's own
// escaping; otherwise the array of its byte values. Absent values are null.
std::string FormatJsonLine(const MessageRow& row);

}  // namespace quorvel::server
