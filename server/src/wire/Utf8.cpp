#include "wire/Utf8.h"

#include <nlohmann/json.hpp>
#include <string>

namespace quorvel::server {

bool IsUtf8(std::string_view bytes) {
    try {
        nlohmann::json(std::string(bytes)).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

bool IsPlainText(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return false;
        if (byte == 0x7f) return false;
        // U+0080..U+009F, the C1 controls, are C2 80..C2 9F.
        if (byte == 0xc2 && i + 1 < bytes.size() &&
            static_cast<unsigned char>(bytes[i + 1]) < 0xa0) {
            return false;
        }
    }
    return IsUtf8(bytes);
}

}  // namespace quorvel::server
