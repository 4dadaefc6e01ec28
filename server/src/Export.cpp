#include "Export.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Escape.h"

namespace quorvel::server {

const char* const kExportColumns =
    "id,received_at,device,peer,channel,kind,label,value,instant,raw,valid,fault,raw_escaped,"
    "scaled,unit";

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
    } else if constexpr (std::is_same_v<T, double>) {
        // The shortest text that reads back as the same number.
        if (value) {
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

// What is written, held back until the whole export has been read: in memory up to a limit,
// beyond it in an unnamed temporary file.
class Spool {
  public:
    void Write(const std::string& text) {
        memory_ += text;
        if (memory_.size() >= kMemoryLimit) Spill();
    }

    void CopyTo(std::ostream& out) {
        if (file_) {
            Spill();
            std::rewind(file_.get());
            char chunk[1 << 16];
            std::size_t n;
            while ((n = std::fread(chunk, 1, sizeof chunk, file_.get())) > 0) {
                out.write(chunk, static_cast<std::streamsize>(n));
            }
            if (std::ferror(file_.get()))
                throw std::runtime_error("cannot read the temporary file");
        }
        out << memory_;
        out.flush();
    }

  private:
    static constexpr std::size_t kMemoryLimit = 8 << 20;
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    void Spill() {
        if (!file_) {
            file_.reset(std::tmpfile());
            if (!file_) throw std::runtime_error("cannot create a temporary file");
        }
        if (std::fwrite(memory_.data(), 1, memory_.size(), file_.get()) != memory_.size()) {
            throw std::runtime_error("cannot write the temporary file");
        }
        memory_.clear();
    }

    std::string memory_;
    std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace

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

std::string FormatCsv(const MessageRow& row) {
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

std::size_t ExportMessages(MessageStore& store, const RowFilter& filter, ExportFormat format,
                           std::ostream& out) {
    Spool spool;
    if (format == ExportFormat::kCsv) spool.Write(std::string(kExportColumns) + "\r\n");
    std::size_t count = 0;
    store.Read(filter, [&](const MessageRow& row) {
        spool.Write(format == ExportFormat::kCsv ? FormatCsv(row) : FormatJsonLine(row));
        ++count;
    });
    spool.CopyTo(out);
    return count;
}

}  // namespace quorvel::server
