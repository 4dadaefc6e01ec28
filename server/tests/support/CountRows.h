// Count rows for the retention tests, and the values a database holds, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/MessageStore.h"
#include "store/OpenStore.h"

namespace quorvel::server::testing {

// A valid channel 0 count received at `at`.
inline MessageRow CountRow(const std::string& at, std::int64_t value) {
    MessageRow row;
    row.receivedAt = at;
    row.device = "10.0.0.7";
    row.peer = "10.0.0.7:40000";
    row.channel = 0;
    row.kind = "count";
    row.value = value;
    row.raw = std::to_string(value);
    row.valid = true;
    return row;
}

// The value of every stored row (-1 where it has none), for either backend.
inline std::vector<std::int64_t> StoredValues(const std::string& db) {
    std::vector<std::int64_t> values;
    for (const auto& row : OpenStore(db, MessageStore::Mode::kRead)->ReadAll()) {
        values.push_back(row.value.value_or(-1));
    }
    return values;
}

}  // namespace quorvel::server::testing
