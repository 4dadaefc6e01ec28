// libFuzzer target for the PROXY protocol header that a balancer sends first:
// arbitrary bytes, cut into arbitrary reads, against the parse of the whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/ProxyHeader.h"

using namespace quorvel::server;

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

// The first byte picks the read size, the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t readSize = data[0] % 32 + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    const ProxyResult whole = ParseProxyHeader(stream);

    ProxyHeaderReader reader;
    std::size_t fed = 0;
    std::size_t lastChunk = 0;  // where the last read began
    while (fed < stream.size() && reader.Result().state == ProxyState::kNeedMore) {
        const std::string_view chunk = stream.substr(fed, readSize);
        lastChunk = fed;
        reader.Feed(chunk);
        fed += chunk.size();
        Require(reader.Consumed() <= chunk.size());
    }
    const ProxyResult& split = reader.Result();
    // However the bytes come, the outcome is that of the whole.
    Require(split.state == whole.state);
    Require(split.version == whole.version);
    if (whole.state == ProxyState::kParsed) {
        Require(split.length == whole.length && split.source == whole.source);
        // The header ends inside the last read: what follows it there is the stream.
        Require(lastChunk + reader.Consumed() == whole.length);
        Require(whole.length <= (whole.version == 1 ? kMaxProxyV1Bytes : kMaxProxyV2Bytes));
    }
    if (whole.state == ProxyState::kError) Require(!whole.fault.empty());
    // No decision is put off past either version's limit.
    if (whole.state == ProxyState::kNeedMore) Require(stream.size() < kMaxProxyV2Bytes);
    return 0;
}
