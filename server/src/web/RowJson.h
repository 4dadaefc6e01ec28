// Stored rows as the JSON objects of the web view's endpoints and live events.
#pragma once

#include <string>
#include <string_view>

#include "Storage.h"

namespace quorvel::server::web {

// Appends text as a JSON string literal. Bytes outside printable ASCII become \u00XX, so
// the result is plain ASCII whatever the input is.
void AppendJsonString(std::string& out, std::string_view text);

// Appends one row as an object with the export's keys: id, received_at, device, peer,
// channel, kind, label, value, instant, raw, valid, fault (null when absent). raw is the
// escaped form of the bytes (EscapeBytes), so a page shows it as text.
void AppendRowJson(std::string& out, const MessageRow& row);

}  // namespace quorvel::server::web
