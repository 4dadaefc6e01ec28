// Batches of rows as bytes, for the socket between a reader process and the main process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/MessageStore.h"

namespace quorvel::server {

// Appends rows to out: a count, then each row's fields, strings with their lengths.
void EncodeRows(const std::vector<MessageRow>& rows, std::string& out);

// The rows EncodeRows wrote; throws std::runtime_error when bytes are not exactly such rows.
std::vector<MessageRow> DecodeRows(std::string_view bytes);

}  // namespace quorvel::server
