// Shows arbitrary bytes as printable ASCII, and reads that form back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::server {

// Printable ASCII stays as it is except '\' and '"'; those and every other byte
// become C-style escapes: \\ \" \n \r \t \0 or \xNN (two lower-case hex digits).
std::string EscapeBytes(std::string_view bytes);

// The inverse of EscapeBytes; nullopt for a text that EscapeBytes cannot make.
std::optional<std::string> UnescapeBytes(std::string_view text);

}  // namespace quorvel::server
