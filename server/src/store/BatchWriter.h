// Rows collected for one transaction of any store.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "store/MessageStore.h"

namespace quorvel::server {

// Collects rows and writes them as one transaction when asked.
class BatchWriter {
  public:
    explicit BatchWriter(MessageStore& store) : store_(store) {}

    void Add(MessageRow row) { pending_.push_back(std::move(row)); }
    std::size_t Size() const { return pending_.size(); }
    // Writes what is pending; returns the stored rows (valid until the next call).
    const std::vector<MessageRow>& Flush();

  private:
    MessageStore& store_;
    std::vector<MessageRow> pending_;
    std::vector<MessageRow> stored_;
};

}  // namespace quorvel::server
