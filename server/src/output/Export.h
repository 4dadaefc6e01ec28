// Writes stored messages as CSV or JSON Lines.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "common/RowFormat.h"
#include "store/MessageStore.h"
#include "wire/Utf8.h"

namespace quorvel::server {

enum class ExportFormat { kCsv, kJsonl };

// Writes every row of the store that passes filter; returns how many. The output is held back
// (in memory, then in a temporary file) until the whole read has succeeded: on an error nothing
// reaches out and the error is thrown.
std::size_t ExportMessages(MessageStore& store, const RowFilter& filter, ExportFormat format,
                           std::ostream& out);

}  // namespace quorvel::server
