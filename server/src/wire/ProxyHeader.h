// The PROXY protocol header (versions 1 and 2) that a TCP load balancer sends first on
// each connection it forwards, naming the client it came from. No I/O: the bytes go
// in as they arrive, the header's outcome comes out, and what follows it is the stream.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::server {

// A version 1 header is one text line of at most this many bytes, CRLF included.
inline constexpr std::size_t kMaxProxyV1Bytes = 107;
// A version 2 header (16 fixed bytes, addresses and TLVs) of more bytes is refused.
inline constexpr std::size_t kMaxProxyV2Bytes = 4096;

enum class ProxyState {
    kNeedMore,  // no decision yet: feed more bytes
    kParsed,    // a whole header: see source and length
    kError,     // not a valid header: see fault; the connection is to be closed
};

struct ProxyResult {
    ProxyState state = ProxyState::kNeedMore;
    int version = 0;  // 1 or 2 once known
    // The client that the balancer forwards. Empty for a header that names none (v1
    // UNKNOWN, v2 LOCAL or an unspecified family): the connection's own peer stands.
    std::optional<asio::ip::tcp::endpoint> source;
    std::size_t length = 0;  // bytes of the header, from the start of the stream
    std::string fault;       // for kError, e.g. "v1 header: bad source address '1.2.3'"
};

// Looks at the first bytes of a stream, all that has arrived so far.
ProxyResult ParseProxyHeader(std::string_view start);

// True when a stream's first message (its bytes up to the first NUL) starts as a PROXY
// header would: either version's signature.
bool LooksLikeProxyHeader(std::string_view firstMessage);

// Collects the header across reads. Feed returns the outcome; once it is kParsed,
// consumed() says how many bytes of the last chunk belonged to the header, and the
// rest of that chunk is the stream's first bytes.
class ProxyHeaderReader {
  public:
    const ProxyResult& Feed(std::string_view chunk);
    const ProxyResult& Result() const { return result_; }
    std::size_t Consumed() const { return consumed_; }
    // Bytes of a header begun and not yet whole (none once it is decided).
    std::size_t Pending() const { return seen_.size(); }

  private:
    std::string seen_;
    ProxyResult result_;
    std::size_t consumed_ = 0;
};

}  // namespace quorvel::server
