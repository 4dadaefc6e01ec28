#include "ingest/ForwardingStore.h"

#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "ingest/RowCodec.h"

namespace quorvel::server {

namespace {

[[noreturn]] void Gone(const std::string& why) {
    throw StorageError("the main server process is gone (" + why + ")", SQLITE_ABORT);
}

}  // namespace

void ForwardingStore::Insert(const std::vector<MessageRow>& rows) {
    if (rows.empty()) return;
    frame_.assign(sizeof(std::uint32_t), '\0');
    EncodeRows(rows, frame_);
    const auto length = static_cast<std::uint32_t>(frame_.size() - sizeof(std::uint32_t));
    std::memcpy(frame_.data(), &length, sizeof length);
    SendFrame(frame_);
    for (;;) {
        char answer = 0;
        const ssize_t n = ::recv(fd_, &answer, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) Gone("its socket closed");
        if (n < 0) Gone(std::strerror(errno));
        if (answer == kBatchCommitted || answer == kBatchSpilled) return;
        Gone("it answered a byte that means nothing");
    }
}

void ForwardingStore::SendFrame(const std::string& frame) {
    std::lock_guard<std::mutex> lock(sending_);
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Gone(std::strerror(errno));
        sent += static_cast<std::size_t>(n);
    }
}

void ForwardingStore::SendEvent(char type, const MessageRow& row) {
    if (broken_) return;
    std::string frame(sizeof(std::uint32_t), '\0');
    frame += type;
    EncodeRows({row}, frame);
    const auto length =
        static_cast<std::uint32_t>(frame.size() - sizeof(std::uint32_t)) | kEventFrame;
    std::memcpy(frame.data(), &length, sizeof length);
    try {
        SendFrame(frame);
    } catch (const StorageError&) {
        broken_ = true;  // the main process is gone; the next batch ends the reader
    }
}

void ForwardingStore::OnOpened(const MessageRow& greeting) { SendEvent(kEventOpened, greeting); }

void ForwardingStore::OnClosed(const std::string& peer, const std::string& device,
                               std::optional<int> channel) {
    MessageRow row;
    row.peer = peer;
    row.device = device;
    row.channel = channel;
    row.kind = "closed";
    SendEvent(kEventClosed, row);
}

void ForwardingStore::Read(const RowFilter&, const std::function<void(const MessageRow&)>&) {
    throw StorageError("a reader process does not read the database", SQLITE_MISUSE);
}

std::size_t ForwardingStore::DeleteBefore(const std::string&, std::size_t) {
    throw StorageError("a reader process does not delete from the database", SQLITE_MISUSE);
}

}  // namespace quorvel::server
