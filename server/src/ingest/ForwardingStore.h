// The store of a reader process: each batch goes over a socket to the main process, which
// stores it, and Insert returns once the main process has answered that the batch is taken.
#pragma once

#include <string>
#include <vector>

#include "store/MessageStore.h"

namespace quorvel::server {

// What the main process answers for each batch, in the order the batches came.
inline constexpr char kBatchCommitted = 'C';
inline constexpr char kBatchSpilled = 'S';  // the database was given up: in the spill file

class ForwardingStore final : public MessageStore {
  public:
    // fd: this reader's end of its socket to the main process (blocking); not owned.
    ForwardingStore(int fd, std::string describe) : fd_(fd), describe_(std::move(describe)) {}

    // Sends the batch and waits for its answer. Throws StorageError with SQLITE_ABORT when the
    // main process is gone: nothing can store the batch then.
    void Insert(const std::vector<MessageRow>& rows) override;
    // A reader only writes.
    void Read(const RowFilter& filter,
              const std::function<void(const MessageRow&)>& visit) override;
    std::size_t DeleteBefore(const std::string& before, std::size_t limit) override;
    bool HasUnits() const override { return true; }
    std::string Describe() const override { return describe_; }

  private:
    int fd_;
    std::string describe_;
    std::string frame_;  // reused from batch to batch
};

}  // namespace quorvel::server
