// Reads the export formats back into rows, so tests can compare them with the database.
#pragma once

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "output/Export.h"
#include "store/SqliteStore.h"
#include "wire/Escape.h"

namespace quorvel::server::testing {

// Splits RFC 4180 text into records of fields.
inline std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.push_back(std::move(field));
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            fields.push_back(std::move(field));
            field.clear();
            records.push_back(std::move(fields));
            fields.clear();
            ++i;
        } else {
            field += c;
        }
    }
    if (quoted || !field.empty() || !fields.empty()) throw std::runtime_error("unfinished CSV");
    return records;
}

inline std::string Unescaped(const std::string& text) {
    auto raw = UnescapeBytes(text);
    if (!raw) throw std::runtime_error("bad escaped raw: " + text);
    return *raw;
}

inline std::vector<MessageRow> RowsFromCsv(const std::string& text) {
    auto records = ParseCsv(text);
    if (records.empty()) throw std::runtime_error("no header");
    std::ostringstream header;
    for (std::size_t i = 0; i < records[0].size(); ++i) header << (i ? "," : "") << records[0][i];
    if (header.str() != kExportColumns) throw std::runtime_error("wrong header " + header.str());
    std::vector<MessageRow> rows;
    for (std::size_t r = 1; r < records.size(); ++r) {
        const auto& f = records[r];
        if (f.size() != 15) throw std::runtime_error("record with wrong field count");
        if (f[12] != "0" && f[12] != "1") throw std::runtime_error("raw_escaped is not 0 or 1");
        auto text = [](const std::string& s) {
            return s.empty() ? std::nullopt : std::optional<std::string>(s);
        };
        MessageRow row;
        row.id = std::stoll(f[0]);
        row.receivedAt = f[1];
        row.device = f[2];
        row.peer = f[3];
        if (!f[4].empty()) row.channel = std::stoi(f[4]);
        row.kind = f[5];
        row.label = text(f[6]);
        if (!f[7].empty()) row.value = std::stoll(f[7]);
        row.instant = text(f[8]);
        row.raw = f[12] == "1" ? Unescaped(f[9]) : f[9];
        row.valid = f[10] == "1";
        row.fault = text(f[11]);
        if (!f[13].empty()) row.scaled = std::stod(f[13]);
        row.unit = text(f[14]);
        rows.push_back(std::move(row));
    }
    return rows;
}

inline std::vector<MessageRow> RowsFromJsonl(const std::string& text) {
    std::vector<MessageRow> rows;
    std::istringstream lines(text);
    std::string line;
    auto optionalText = [](const nlohmann::json& j) {
        return j.is_null() ? std::nullopt : std::optional<std::string>(j.get<std::string>());
    };
    while (std::getline(lines, line)) {
        const auto j = nlohmann::json::parse(line);
        if (j.size() != 14) throw std::runtime_error("object with wrong key count");
        MessageRow row;
        if (!j.at("id").is_null()) row.id = j.at("id").get<std::int64_t>();
        row.receivedAt = j.at("received_at").get<std::string>();
        row.device = j.at("device").get<std::string>();
        row.peer = j.at("peer").get<std::string>();
        if (!j.at("channel").is_null()) row.channel = j.at("channel").get<int>();
        row.kind = j.at("kind").get<std::string>();
        row.label = optionalText(j.at("label"));
        if (!j.at("value").is_null()) row.value = j.at("value").get<std::int64_t>();
        row.instant = optionalText(j.at("instant"));
        const auto& raw = j.at("raw");
        if (raw.is_string()) {
            row.raw = raw.get<std::string>();
        } else {
            for (const auto& byte : raw) row.raw += static_cast<char>(byte.get<int>());
        }
        row.valid = j.at("valid").get<bool>();
        row.fault = optionalText(j.at("fault"));
        if (!j.at("scaled").is_null()) row.scaled = j.at("scaled").get<double>();
        row.unit = optionalText(j.at("unit"));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace quorvel::server::testing
