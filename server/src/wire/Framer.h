// Splits the byte stream of one connection into NUL-terminated messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::server {

// A message's NUL must come within this many bytes of its first byte, so a
// message text holds at most kMaxFrameBytes - 1 bytes.
inline constexpr std::size_t kMaxFrameBytes = 256;

enum class FrameType {
    kMessage,   // a complete message; bytes is its text without the NUL (may be empty)
    kOverLong,  // no NUL within kMaxFrameBytes; bytes holds those bytes; the stream is dead
};

struct Frame {
    FrameType type;
    std::string_view bytes;  // valid only during the sink call
};

// Feed it the chunks that the socket delivers, in order. The sink gets every
// frame and returns whether the framer should go on; after it says no, or after
// an over-long frame, the framer is stopped and counts later bytes as discarded.
class StreamFramer {
  public:
    template <typename Sink>
    void Feed(std::string_view chunk, Sink&& sink);

    bool Stopped() const { return stopped_; }
    // Bytes that arrived after the framer stopped, never looked at.
    std::size_t Discarded() const { return discarded_; }
    // Bytes of a message whose NUL has not come yet.
    const std::string& Pending() const { return pending_; }
    // Hands over the unterminated bytes (at the end of the stream) and clears them.
    std::string TakePending();

  private:
    void Stop(std::size_t unread) {
        stopped_ = true;
        discarded_ += unread;
        pending_.clear();
    }

    std::string pending_;
    bool stopped_ = false;
    std::size_t discarded_ = 0;
};

template <typename Sink>
void StreamFramer::Feed(std::string_view chunk, Sink&& sink) {
    if (stopped_) {
        discarded_ += chunk.size();
        return;
    }
    while (!chunk.empty()) {
        const std::size_t room = kMaxFrameBytes - pending_.size();
        const std::size_t nul = chunk.substr(0, room).find('\0');
        if (nul == std::string_view::npos) {
            if (chunk.size() < room) {
                pending_.append(chunk);
                return;
            }
            pending_.append(chunk.substr(0, room));
            chunk.remove_prefix(room);
            const std::string overLong = std::move(pending_);
            pending_.clear();
            sink(Frame{FrameType::kOverLong, overLong});
            Stop(chunk.size());
            return;
        }
        bool goOn;
        if (pending_.empty()) {
            goOn = sink(Frame{FrameType::kMessage, chunk.substr(0, nul)});
        } else {
            pending_.append(chunk.substr(0, nul));
            const std::string text = std::move(pending_);
            pending_.clear();
            goOn = sink(Frame{FrameType::kMessage, text});
        }
        chunk.remove_prefix(nul + 1);
        if (!goOn) {
            Stop(chunk.size());
            return;
        }
    }
}

}  // namespace quorvel::server
