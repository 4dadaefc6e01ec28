// The byte forms packed history is written in: zigzag varints, and zlib's deflate of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::server {

// A signed value as a zigzag varint: small magnitudes of either sign take one byte.
void PutSigned(std::string& out, std::int64_t value);

// Every zigzag varint of bytes, checked to make whole records of `fields` each; what names the
// record in the error ("a chunk").
std::vector<std::int64_t> ReadVarints(const std::string& bytes, std::size_t fields,
                                      const char* what);

// bytes deflated at the best compression; empty when that is no shorter.
std::string Deflated(const std::string& bytes);
// Throws std::runtime_error("<what>'s payload is damaged") for bytes that are not a deflate.
std::string Inflate(const char* data, std::size_t size, const char* what);

}  // namespace quorvel::server
