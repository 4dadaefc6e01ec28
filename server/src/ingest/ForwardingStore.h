// The store of a reader process: each batch goes over a socket to the main process, which
// stores it, and Insert returns once the main process has answered that the batch is taken.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ingest/Server.h"
#include "store/MessageStore.h"

namespace quorvel::server {

// What the main process answers for each batch, in the order the batches came.
inline constexpr char kBatchCommitted = 'C';
inline constexpr char kBatchSpilled = 'S';  // the database was given up: in the spill file

// A frame's length word with this bit set carries a connection event, not a batch: one byte
// (kEventOpened or kEventClosed), then the one row of RowCodec that describes the connection.
// Events are not answered.
inline constexpr std::uint32_t kEventFrame = 0x80000000u;
inline constexpr char kEventOpened = 'O';  // the row is the greeting
inline constexpr char kEventClosed = 'X';  // the row names peer, device and channel only

class ForwardingStore final : public MessageStore, public ServerObserver {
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

    // ServerObserver, on the reader's event loop: the main process's web view learns of each
    // connection that greeted and ended. The rows it learns of as it commits them.
    void OnOpened(const MessageRow& greeting) override;
    void OnClosed(const std::string& peer, const std::string& device,
                  std::optional<int> channel) override;
    void OnStored(const std::vector<RowView>&) override {}

  private:
    void SendFrame(const std::string& frame);
    void SendEvent(char type, const MessageRow& row);

    int fd_;
    std::string describe_;
    std::string frame_;    // reused from batch to batch
    std::mutex sending_;   // the writer thread's batches and the loop's events, whole frames
    bool broken_ = false;  // an event could not be sent: the batches will say why
};

}  // namespace quorvel::server
