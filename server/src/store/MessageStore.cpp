#include "store/MessageStore.h"

namespace quorvel::server {

std::vector<MessageRow> MessageStore::ReadAll(const RowFilter& filter) {
    std::vector<MessageRow> rows;
    Read(filter, [&rows](const MessageRow& row) { rows.push_back(row); });
    return rows;
}

}  // namespace quorvel::server
