/*
 * Sends a batch of rows as one frame, a 32-bit length and the encoded rows, and blocks until one
 * byte comes back. Committed and spilled both count as success; a closed socket, an error or
 * another byte ends in StorageError through Gone. Read and DeleteBefore throw at once.
 */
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
    // Holds the place of the length, which is known only once the rows are encoded behind it.
    frame_.assign(sizeof(std::uint32_t), '\0');
    EncodeRows(rows, frame_);
    const auto length = static_cast<std::uint32_t>(frame_.size() - sizeof(std::uint32_t));
    std::memcpy(frame_.data(), &length, sizeof length);
    std::size_t sent = 0;
    while (sent < frame_.size()) {
        // send may take only part of a large frame, hence the loop. MSG_NOSIGNAL makes a closed
        // peer an error here instead of a SIGPIPE.
        const ssize_t n = ::send(fd_, frame_.data() + sent, frame_.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Gone(std::strerror(errno));
        sent += static_cast<std::size_t>(n);
    }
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

void ForwardingStore::Read(const RowFilter&, const std::function<void(const MessageRow&)>&) {
    throw StorageError("a reader process does not read the database", SQLITE_MISUSE);
}

std::size_t ForwardingStore::DeleteBefore(const std::string&, std::size_t) {
    throw StorageError("a reader process does not delete from the database", SQLITE_MISUSE);
}

}  // namespace quorvel::server
