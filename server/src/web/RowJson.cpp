#include "RowJson.h"

#include "Escape.h"

namespace quorvel::server::web {

namespace {

void AppendOptional(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        AppendJsonString(out, *text);
    } else {
        out += "null";
    }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
}

void AppendRowJson(std::string& out, const MessageRow& row) {
    // Rows announced as they are stored carry no id yet.
    out += "{\"id\":";
    out += row.id > 0 ? std::to_string(row.id) : "null";
    out += ",\"received_at\":";
    AppendJsonString(out, row.receivedAt);
    out += ",\"device\":";
    AppendJsonString(out, row.device);
    out += ",\"peer\":";
    AppendJsonString(out, row.peer);
    out += ",\"channel\":";
    out += row.channel ? std::to_string(*row.channel) : "null";
    out += ",\"kind\":";
    AppendJsonString(out, row.kind);
    out += ",\"label\":";
    AppendOptional(out, row.label);
    out += ",\"value\":";
    out += row.value ? std::to_string(*row.value) : "null";
    out += ",\"instant\":";
    AppendOptional(out, row.instant);
    out += ",\"raw\":";
    AppendJsonString(out, EscapeBytes(row.raw));
    out += ",\"valid\":";
    out += row.valid ? "true" : "false";
    out += ",\"fault\":";
    AppendOptional(out, row.fault);
    out += '}';
}

}  // namespace quorvel::server::web
