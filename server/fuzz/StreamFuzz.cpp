// libFuzzer target for what the server reads from the network: arbitrary
// bytes, cut into arbitrary reads, through the framer and the message checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Checks.h"
#include "Escape.h"
#include "Framer.h"

using namespace quorvel::server;

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

// The first byte picks the read size, the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t readSize = data[0] % 64 + 1;
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    StreamFramer framer;
    std::optional<int> channel;
    std::string reframed;  // what the frames add up to, NULs put back
    bool overLong = false;
    for (std::size_t at = 0; at < stream.size(); at += readSize) {
        framer.Feed(stream.substr(at, readSize), [&](const Frame& frame) {
            Require(frame.bytes.find('\0') == std::string_view::npos);
            if (frame.type == FrameType::kOverLong) {
                Require(frame.bytes.size() == kMaxFrameBytes);
                reframed.append(frame.bytes);
                overLong = true;
                return false;
            }
            Require(frame.bytes.size() < kMaxFrameBytes);
            reframed.append(frame.bytes);
            reframed += '\0';
            if (!channel) {
                channel = ParseGreeting(frame.bytes);
                return channel.has_value();
            }
            CheckedMessage checked = CheckMessage(*channel, frame.bytes);
            Require(checked.valid == checked.fault.empty());
            Require(UnescapeBytes(EscapeBytes(std::string(frame.bytes))) ==
                    std::string(frame.bytes));
            return true;
        });
    }
    // Nothing read is lost: frames, pending and discarded bytes make the stream.
    Require(reframed.size() + framer.Pending().size() + framer.Discarded() == stream.size());
    Require(stream.substr(0, reframed.size()) == reframed);
    Require(!overLong || framer.Stopped());
    return 0;
}
