#include "web/RowJson.h"

#include <nlohmann/json.hpp>

#include "wire/Escape.h"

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

void AppendJsonText(std::string& out, const std::string& text) {
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppendScaled(std::string& out, const std::optional<double>& scaled) {
    out += scaled ? nlohmann::json(*scaled).dump() : "null";
}

void AppendUnit(std::string& out, const std::optional<std::string_view>& unit) {
    if (unit) {
        AppendJsonText(out, std::string(*unit));
    } else {
        out += "null";
    }
}

void AppendJsonString(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the run of bytes that need no escape
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') continue;
        out.append(text, plain, i - plain);
        plain = i + 1;
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    out.append(text, plain, text.size() - plain);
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
    out += ",\"scaled\":";
    AppendScaled(out, row.scaled);
    out += ",\"unit\":";
    AppendUnit(out, row.unit);
    out += '}';
}

}  // namespace quorvel::server::web
