/*
 * Checks that escaping turns arbitrary bytes into printable ASCII and that unescaping restores
 * them, accepting only the spelling the escaper itself writes.
 */
#include "wire/Escape.h"

#include <gtest/gtest.h>

namespace quorvel::server {
namespace {

using namespace std::string_literals;

TEST(EscapeBytes, ShowsEveryByteAsPrintableAscii) {
    EXPECT_EQ(EscapeBytes("Potentiometer666"), "Potentiometer666");
    EXPECT_EQ(EscapeBytes("ZERO\n"), "ZERO\\n");
    // The s suffix keeps the bytes after the embedded NUL.
    EXPECT_EQ(EscapeBytes("a\0b\x01\x7f\xff\\\"\r\t"s), "a\\0b\\x01\\x7f\\xff\\\\\\\"\\r\\t");
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (const char c : EscapeBytes(all)) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(c);
    }
}

TEST(UnescapeBytes, RoundTripsEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    // Text that already looks like an escape must survive too, so backslashes and quotes need
    // escaping themselves.
    all += "\\x00\"\\";
    EXPECT_EQ(UnescapeBytes(EscapeBytes(all)), all);
}

TEST(UnescapeBytes, RefusesWhatEscapeBytesNeverWrites) {
    // "\x41" and "\x0a" are refused because 'A' is written plainly and newline as "\n"; hex digits
    // must be lower case.
    for (const char* bad :
         {"\\", "ab\\", "\\q", "\\x4", "\\x4g", "\\x41", "\\x0a", "\\xFF", "\"", "tab\there"}) {
        EXPECT_EQ(UnescapeBytes(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace quorvel::server
