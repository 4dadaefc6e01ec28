/*
 * Writes signed integers as zigzag varints, reads them back, and wraps zlib for whole strings in
 * memory. Small numbers of either sign take one byte, which suits differences between neighbours.
 * The readers throw std::runtime_error on bytes they cannot decode, with the caller's what naming
 * the data.
 */
#include "store/Varint.h"

#include <zlib.h>

#include <stdexcept>

namespace quorvel::server {

namespace {

void PutVarint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        // Seven bits at a time, lowest first, the high bit marking that more follow: 300 becomes
        // 0xAC 0x02.
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

}  // namespace

void PutSigned(std::string& out, std::int64_t value) {
    PutVarint(out,
              (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63));
}

std::vector<std::int64_t> ReadVarints(const std::string& bytes, std::size_t fields,
                                      const char* what) {
    const std::string cut = std::string(what) + " is cut short";
    std::vector<std::int64_t> all;
    all.reserve(bytes.size());  // a varint takes at least a byte
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::uint64_t value = 0;
        for (int shift = 0;; shift += 7) {
            if (pos >= bytes.size() || shift > 63) throw std::runtime_error(cut);
            const auto byte = static_cast<unsigned char>(bytes[pos++]);
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) break;
        }
        all.push_back(static_cast<std::int64_t>((value >> 1) ^ (~(value & 1) + 1)));
    }
    if (all.size() % fields != 0) throw std::runtime_error(cut);
    return all;
}

std::string Deflated(const std::string& bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                  Z_BEST_COMPRESSION) != Z_OK ||
        size >= bytes.size()) {
        return {};
    }
    out.resize(size);
    return out;
}

std::string Inflate(const char* data, std::size_t size, const char* what) {
    const std::string damaged = std::string(what) + "'s payload is damaged";
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) throw std::runtime_error(damaged);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.avail_in = static_cast<uInt>(size);
    std::string plain;
    char buffer[16384];
    int rc;
    do {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&stream);
            throw std::runtime_error(damaged);
        }
        plain.append(buffer, sizeof buffer - stream.avail_out);
    } while (rc != Z_STREAM_END);
    inflateEnd(&stream);
    return plain;
}

}  // namespace quorvel::server
