/*
 * Turns a message row into one CSV record or one line of JSON. Both carry the same fields in the
 * same order, except that CSV adds raw_escaped, since its raw field may hold escaped text. JSON
 * needs no such flag: there raw is a string, or an array of numbers when the bytes are not UTF-8.
 */
#include "common/RowFormat.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <type_traits>

#include "wire/Escape.h"
#include "wire/Utf8.h"

namespace quorvel::server {

// The order must match the order in which FormatCsv appends its fields, which nothing checks.
const char* const kExportColumns =
    "id,received_at,device,peer,channel,kind,label,value,instant,raw,valid,fault,raw_escaped,"
    "scaled,unit";

namespace {

// Quotes only where a comma, quote or line break requires it, and doubles inner quotes: a"b
// becomes "a""b".
void CsvField(std::string& out, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    out += '"';
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// An unset value leaves the field empty, and so does an empty string; the two look alike in CSV,
// while JSON writes null for the first.
template <typename T>
void CsvOptional(std::string& out, const std::optional<T>& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (value) CsvField(out, *value);
    } else if constexpr (std::is_same_v<T, double>) {
        // The shortest text that reads back as the same number.
        if (value) {
            // The shortest form of a double takes at most 24 characters, so the conversion cannot
            // run out of room.
            char text[32];
            const auto end = std::to_chars(text, text + sizeof text, *value).ptr;
            out.append(text, end);
        }
    } else {
        if (value) out += std::to_string(*value);
    }
}

template <typename T>
nlohmann::json JsonOptional(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string FormatCsv(const MessageRow& row) {
    // Decided once for both raw and raw_escaped, so the flag always agrees with how raw was
    // written.
    const bool plain = IsPlainText(row.raw);
    std::string out = std::to_string(row.id);
    out += ',';
    CsvField(out, row.receivedAt);
    out += ',';
    CsvField(out, row.device);
    out += ',';
    CsvField(out, row.peer);
    out += ',';
    CsvOptional(out, row.channel);
    out += ',';
    CsvField(out, row.kind);
    out += ',';
    CsvOptional(out, row.label);
    out += ',';
    CsvOptional(out, row.value);
    out += ',';
    CsvOptional(out, row.instant);
    out += ',';
    CsvField(out, plain ? row.raw : EscapeBytes(row.raw));
    out += ',';
    out += row.valid ? '1' : '0';
    out += ',';
    CsvOptional(out, row.fault);
    out += ',';
    // 1 tells a reader to undo the escaping of raw. Without it, bytes that were escaped could not
    // be told from a message that held the same characters itself.
    out += plain ? '0' : '1';
    out += ',';
    CsvOptional(out, row.scaled);
    out += ',';
    CsvOptional(out, row.unit);
    out += "\r\n";
    return out;
}

std::string FormatJsonLine(const MessageRow& row) {
    nlohmann::ordered_json raw;
    if (IsUtf8(row.raw)) {
        raw = row.raw;
    } else {
        raw = nlohmann::ordered_json::array();
        // Without the cast, bytes from 0x80 up would become negative numbers where char is signed;
        // the bytes 0x41 0xff give [65,255].
        for (const char c : row.raw) raw.push_back(static_cast<unsigned char>(c));
    }
    // A row that the database never numbered (a spilled one) has "id": null.
    const nlohmann::ordered_json line = {
        {"id", row.id > 0 ? nlohmann::json(row.id) : nlohmann::json(nullptr)},
        {"received_at", row.receivedAt},
        {"device", row.device},
        {"peer", row.peer},
        {"channel", JsonOptional(row.channel)},
        {"kind", row.kind},
        {"label", JsonOptional(row.label)},
        {"value", JsonOptional(row.value)},
        {"instant", JsonOptional(row.instant)},
        {"raw", std::move(raw)},
        {"valid", row.valid},
        {"fault", JsonOptional(row.fault)},
        {"scaled", JsonOptional(row.scaled)},
        {"unit", JsonOptional(row.unit)},
    };
    // Every other text is ASCII that this server wrote or a unit checked as UTF-8 at start;
    // raw is UTF-8 or an array by now.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace quorvel::server
