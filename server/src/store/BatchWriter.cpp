/*
 * Stores the pending rows with one Insert and hands them back; if it throws, they stay pending.
 */
#include "store/BatchWriter.h"

namespace quorvel::server {

const std::vector<MessageRow>& BatchWriter::Flush() {
    stored_.clear();
    if (pending_.empty()) return stored_;
    store_.Insert(pending_);
    stored_.swap(pending_);
    pending_.clear();
    return stored_;
}

}  // namespace quorvel::server
