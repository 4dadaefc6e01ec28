/*
 * Turns a batch of message rows into one byte string and back. Encoding writes a row count, then
 * for each row a byte of flags, five texts that are always there, and just the optional fields
 * whose flags are set. Decoding walks the same layout through a cursor that throws when the bytes
 * run out. No tags or field names are written, so both directions must keep the same order and
 * widths.
 */
#include "ingest/RowCodec.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace quorvel::server {

namespace {

// Which optional fields a row holds, one bit each.
enum Present : std::uint8_t {
    kChannel = 1 << 0,
    kLabel = 1 << 1,
    kValue = 1 << 2,
    kInstant = 1 << 3,
    kFault = 1 << 4,
    kScaled = 1 << 5,
    kUnit = 1 << 6,
    // The row's own valid flag, not a field's presence. It takes the last bit of the byte, so
    // another optional field needs a wider type in both directions.
    kValid = 1 << 7,
};

// Copies the value in the machine's own byte order; the argument's type sets the width, hence the
// casts at the calls.
template <typename T>
void Put(std::string& out, T value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

void PutText(std::string& out, const std::string& text) {
    Put(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    template <typename T>
    T Get() {
        T value;
        std::memcpy(&value, Take(sizeof value).data(), sizeof value);
        return value;
    }
    std::string Text() {
        const auto size = Get<std::uint32_t>();
        // Copies the text, so a decoded row doesn't depend on the input buffer.
        return std::string(Take(size));
    }
    bool AtEnd() const { return bytes_.empty(); }

  private:
    std::string_view Take(std::size_t n) {
        // Must come before remove_prefix, which is undefined beyond the view's end.
        if (n > bytes_.size()) throw std::runtime_error("a batch of rows ends early");
        const std::string_view taken = bytes_.substr(0, n);
        bytes_.remove_prefix(n);
        return taken;
    }

    std::string_view bytes_;
};

}  // namespace

void EncodeRows(const std::vector<MessageRow>& rows, std::string& out) {
    Put(out, static_cast<std::uint32_t>(rows.size()));
    for (const MessageRow& row : rows) {
        std::uint8_t present = row.valid ? kValid : 0;
        if (row.channel) present |= kChannel;
        if (row.label) present |= kLabel;
        if (row.value) present |= kValue;
        if (row.instant) present |= kInstant;
        if (row.fault) present |= kFault;
        if (row.scaled) present |= kScaled;
        if (row.unit) present |= kUnit;
        Put(out, present);
        PutText(out, row.receivedAt);
        PutText(out, row.device);
        PutText(out, row.peer);
        PutText(out, row.kind);
        PutText(out, row.raw);
        if (row.channel) Put(out, static_cast<std::int32_t>(*row.channel));
        if (row.label) PutText(out, *row.label);
        // Written at the field's own width, which must stay the eight bytes DecodeRows reads.
        if (row.value) Put(out, *row.value);
        if (row.instant) PutText(out, *row.instant);
        if (row.fault) PutText(out, *row.fault);
        if (row.scaled) Put(out, *row.scaled);
        if (row.unit) PutText(out, *row.unit);
    }
}

std::vector<MessageRow> DecodeRows(std::string_view bytes) {
    Reader in(bytes);
    const auto count = in.Get<std::uint32_t>();
    // Each row takes at least its flags and five lengths: a count beyond that is not a batch.
    if (count > bytes.size() / 21) throw std::runtime_error("a batch of rows with a bad count");
    std::vector<MessageRow> rows;
    // The check above bounds this allocation: 100 bytes of input allow a count of at most 4.
    rows.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        MessageRow& row = rows.emplace_back();
        const auto present = in.Get<std::uint8_t>();
        row.valid = (present & kValid) != 0;
        row.receivedAt = in.Text();
        row.device = in.Text();
        row.peer = in.Text();
        row.kind = in.Text();
        row.raw = in.Text();
        if (present & kChannel) row.channel = in.Get<std::int32_t>();
        if (present & kLabel) row.label = in.Text();
        if (present & kValue) row.value = in.Get<std::int64_t>();
        if (present & kInstant) row.instant = in.Text();
        if (present & kFault) row.fault = in.Text();
        if (present & kScaled) row.scaled = in.Get<double>();
        if (present & kUnit) row.unit = in.Text();
    }
    // A count of 0 followed by one more byte ends here.
    if (!in.AtEnd()) throw std::runtime_error("a batch of rows with bytes after its last row");
    return rows;
}

}  // namespace quorvel::server
