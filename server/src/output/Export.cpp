/*
 * Formats rows inside the store's read callback and gathers the text in a Spool, which is copied
 * to the caller's stream once the read has returned. An exception from the read or from the
 * Spool's writing leaves ExportMessages before that copy.
 */
#include "output/Export.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace quorvel::server {

namespace {

// What is written, held back until the whole export has been read: in memory up to a limit,
// beyond it in an unnamed temporary file.
class Spool {
  public:
    void Write(const std::string& text) {
        memory_ += text;
        // Tested after the append, so memory_ can pass the limit of 8388608 bytes by part of one
        // text before it moves to the file.
        if (memory_.size() >= kMemoryLimit) Spill();
    }

    void CopyTo(std::ostream& out) {
        if (file_) {
            // Moves the tail out of memory first: the file then holds the whole text in order, and
            // the write of memory_ below adds nothing.
            Spill();
            std::rewind(file_.get());
            char chunk[1 << 16];
            std::size_t n;
            while ((n = std::fread(chunk, 1, sizeof chunk, file_.get())) > 0) {
                out.write(chunk, static_cast<std::streamsize>(n));
            }
            // fread returns 0 both at the end and on an error; ferror tells them apart.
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

std::size_t ExportMessages(MessageStore& store, const RowFilter& filter, ExportFormat format,
                           std::ostream& out) {
    Spool spool;
    // The heading is not counted: with no matching row, a CSV export still writes it and returns
    // 0.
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
