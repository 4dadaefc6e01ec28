/*
 * Builds the text a simulated client sends and turns a parsed row back into the sequence number
 * behind it. AppendMessage and SeqOfRow are the two halves of one encoding per channel, so a
 * changed label, range or time base in one needs the same change in the other. No state is kept:
 * the caller passes the start second and, when decoding, the number it expects next.
 */
#include "Messages.h"

#include <ctime>

namespace quorvel::load {

namespace {

constexpr std::string_view kPotentiometer = "Potentiometer";
constexpr std::string_view kThermometer = "Thermometer";

}  // namespace

std::string_view Greeting(int channel) {
    switch (channel) {
        case 0:
            return "ZERO\n";
        case 1:
            return "ONE\n";
        default:
            return "TWO\n";
    }
}

void AppendMessage(std::string& out, int channel, std::uint64_t seq, std::int64_t startSeconds) {
    char text[64];
    std::size_t size = 0;
    if (channel == 0) {
        size = static_cast<std::size_t>(
            std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(seq)));
    } else if (channel == 1) {
        const std::time_t instant = static_cast<std::time_t>(startSeconds + std::int64_t(seq));
        std::tm utc{};
        // gmtime_r fills the local tm, whereas gmtime would share one static buffer among threads.
        gmtime_r(&instant, &utc);
        // The program never sets a locale, so names are the C locale's.
        size = std::strftime(text, sizeof text, "%a, %d %b %Y %T %z", &utc);
    } else {
        const std::string_view label = seq % 2 == 0 ? kPotentiometer : kThermometer;
        size = static_cast<std::size_t>(std::snprintf(text, sizeof text, "%.*s%u",
                                                      static_cast<int>(label.size()), label.data(),
                                                      static_cast<unsigned>(seq % 65536)));
    }
    out.append(text, size);
    out.push_back('\0');
}

std::string MessageText(int channel, std::uint64_t seq, std::int64_t startSeconds) {
    std::string text;
    AppendMessage(text, channel, seq, startSeconds);
    text.pop_back();
    return text;
}

std::optional<std::uint64_t> SeqOfRow(int channel, std::optional<std::string_view> label,
                                      std::optional<std::int64_t> value, std::uint64_t expected,
                                      std::int64_t startSeconds) {
    if (!value) return std::nullopt;
    switch (channel) {
        case 0:
            if (label || *value < 0) return std::nullopt;
            return static_cast<std::uint64_t>(*value);
        case 1:
            if (label || *value < startSeconds) return std::nullopt;
            return static_cast<std::uint64_t>(*value - startSeconds);
        case 2: {
            if (!label || *value < 0 || *value > 65535) return std::nullopt;
            const auto low = static_cast<std::uint64_t>(*value);
            // Because 65536 is even, the remainder keeps the parity of the full number, so it
            // alone tells which label belongs to it.
            const std::string_view want = low % 2 == 0 ? kPotentiometer : kThermometer;
            if (*label != want) return std::nullopt;
            // Moves forward from expected by 0 to 65535. With expected 65540 (remainder 4), a
            // value of 6 gives 65542, while 2 gives 65540 + 65534 = 131074.
            return expected + ((low - expected % 65536 + 65536) % 65536);
        }
        default:
            return std::nullopt;
    }
}

}  // namespace quorvel::load
