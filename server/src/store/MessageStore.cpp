/*
 * Builds whole-table operations on top of Read and Insert, and answers the packing and summary
 * calls with nothing done.
 */
#include "store/MessageStore.h"

namespace quorvel::server {

std::vector<MessageRow> MessageStore::ReadAll(const RowFilter& filter) {
    std::vector<MessageRow> rows;
    Read(filter, [&rows](const MessageRow& row) { rows.push_back(row); });
    return rows;
}

void MessageStore::InsertViews(const std::vector<RowView>& rows) { Insert(ToRows(rows)); }

// A store without chunks (one that forwards its rows elsewhere) packs nothing.
MessageStore::PackResult MessageStore::Pack(const std::string&, std::size_t) { return {}; }

std::size_t MessageStore::DeleteSummariesBefore(const std::string&, std::size_t) { return 0; }

std::size_t MessageStore::FoldSummaries(std::size_t) { return 0; }

// Visits every row through Read, so its cost grows with the table. One invalid count and two valid
// times give rows 3 and waiting 2.
MessageStore::StoredCounts MessageStore::Counts() {
    StoredCounts counts;
    Read({}, [&counts](const MessageRow& row) {
        ++counts.rows;
        if (row.valid && (row.kind == "count" || row.kind == "time" || row.kind == "reading")) {
            ++counts.waiting;
        }
    });
    return counts;
}

}  // namespace quorvel::server
