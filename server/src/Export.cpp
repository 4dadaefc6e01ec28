#include "Export.h"

#include <nlohmann/json.hpp>

#include "Escape.h"

namespace quorvel::server {

const char* const kExportColumns =
    "id,received_at,device,peer,channel,kind,label,value,instant,raw,valid,fault";

namespace {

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

template <typename T>
void CsvOptional(std::string& out, const std::optional<T>& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (value) CsvField(out, *value);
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
    CsvField(out, EscapeBytes(row.raw));
    out += ',';
    out += row.valid ? '1' : '0';
    out += ',';
    CsvOptional(out, row.fault);
    out += "\r\n";
    return out;
}

std::string FormatJsonLine(const MessageRow& row) {
    // Every text but raw is ASCII that this server wrote; raw is escaped first. A row that the
    // database never numbered (a spilled one) has "id": null.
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
        {"raw", EscapeBytes(row.raw)},
        {"valid", row.valid},
        {"fault", JsonOptional(row.fault)},
    };
    return line.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
}

std::size_t ExportMessages(MessageStore& store, const RowFilter& filter, ExportFormat format,
                           std::ostream& out) {
    if (format == ExportFormat::kCsv) out << kExportColumns << "\r\n";
    std::size_t count = 0;
    store.Read(filter, [&](const MessageRow& row) {
        out << (format == ExportFormat::kCsv ? FormatCsv(row) : FormatJsonLine(row));
        ++count;
    });
    out.flush();
    return count;
}

std::optional<std::string> NormalizeSince(std::string_view text) {
    if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
    //                                 0123456789012345678
    constexpr std::string_view kShape = "0000-00-00T00:00:00";
    if (text.size() != 10 && text.size() < kShape.size()) return std::nullopt;
    std::string out(text);
    if (out.size() > 10 && out[10] == ' ') out[10] = 'T';
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char want = i < kShape.size() ? kShape[i] : (i == kShape.size() ? '.' : '0');
        const bool digit = out[i] >= '0' && out[i] <= '9';
        if (want == '0' ? !digit : out[i] != want) return std::nullopt;
    }
    if (out.size() == kShape.size() + 1) return std::nullopt;  // a '.' without digits
    if (out.size() == 10) out += "T00:00:00";
    return out;
}

}  // namespace quorvel::server
