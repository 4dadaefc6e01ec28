// Whether bytes can be shown as text as they are.
#pragma once

#include <string_view>

namespace quorvel::server {

// True for bytes that are valid UTF-8 text.
bool IsUtf8(std::string_view bytes);
// True for UTF-8 text without control characters other than tab, line feed and carriage
// return: what a CSV field can hold as it is.
bool IsPlainText(std::string_view bytes);

}  // namespace quorvel::server
