/*
 * Writes arbitrary bytes as printable ASCII and reads that form back. UnescapeBytes accepts only
 * what EscapeBytes can produce, so every byte string has one escaped text and two texts are equal
 * exactly when their bytes are. A change to the escapes on one side needs the same change on the
 * other.
 */
#include "wire/Escape.h"

namespace quorvel::server {

namespace {
constexpr char kHex[] = "0123456789abcdef";

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Uppercase digits are refused, because kHex writes lowercase ones.
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

std::string EscapeBytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        // A plain char may be signed; without the cast, a byte such as 0xe9 could be negative and
        // index outside kHex.
        const auto byte = static_cast<unsigned char>(ch);
        switch (ch) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                // Takes no digits after it: NUL followed by '1' becomes "\01" and reads back as
                // those two bytes.
                out += "\\0";
                break;
            default:
                if (byte >= 0x20 && byte < 0x7f) {
                    out += ch;
                } else {
                    out += "\\x";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xf];
                }
        }
    }
    return out;
}

std::optional<std::string> UnescapeBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto byte = static_cast<unsigned char>(ch);
        // EscapeBytes never leaves these bare, so a raw quote, control byte or non-ASCII byte
        // means the text is not its output.
        if (byte < 0x20 || byte >= 0x7f || ch == '"') return std::nullopt;
        if (ch != '\\') {
            out += ch;
            continue;
        }
        // Steps to the character after the backslash; a backslash at the very end has none.
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
            case '\\':
                out += '\\';
                break;
            case '"':
                out += '"';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case '0':
                out += '\0';
                break;
            case 'x': {
                // Here i is at the 'x', and both digits must exist: in "\x1f" i is 1 and i + 2 is
                // 3, the last index.
                if (i + 2 >= text.size()) return std::nullopt;
                const int hi = HexDigit(text[i + 1]);
                const int lo = HexDigit(text[i + 2]);
                if (hi < 0 || lo < 0) return std::nullopt;
                const auto value = static_cast<unsigned char>(hi * 16 + lo);
                // Bytes that have a shorter form never come out as \xNN.
                if (value >= 0x20 && value < 0x7f) return std::nullopt;
                if (value == '\n' || value == '\r' || value == '\t' || value == 0) {
                    return std::nullopt;
                }
                out += static_cast<char>(value);
                // Skips the two digits; the loop's own step then moves past the second.
                i += 2;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return out;
}

}  // namespace quorvel::server
