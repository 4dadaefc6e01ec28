// Stored rows as the JSON objects of the web view's endpoints and live events.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/MessageRow.h"

namespace quorvel::server::web {

// Appends text as a JSON string literal. Bytes outside printable ASCII become \u00XX, so
// the result is plain ASCII whatever the input is.
void AppendJsonString(std::string& out, std::string_view text);
// Appends UTF-8 text (a unit, checked when the server started) as a JSON string literal that
// keeps its characters as they are, e.g. "°C"; a byte that is not UTF-8 becomes U+FFFD.
void AppendJsonText(std::string& out, const std::string& text);
// A reading's scaled value as a JSON number, its unit as a string; null when absent.
void AppendScaled(std::string& out, const std::optional<double>& scaled);
void AppendUnit(std::string& out, const std::optional<std::string_view>& unit);

// Appends one row as an object with the export's keys: id, received_at, device, peer,
// channel, kind, label, value, instant, raw, valid, fault, scaled, unit (null when absent). raw is
// the escaped form of the bytes (EscapeBytes), so a page shows it as text.
void AppendRowJson(std::string& out, const MessageRow& row);

}  // namespace quorvel::server::web
