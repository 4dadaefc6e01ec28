/*
 * Parses calibrations given as text, applies them to readings and formats the results for people.
 * Add checks a whole entry before it stores it, so a refused one leaves the map unchanged. Apply
 * finds the entry by the row's label and fills in scaled and unit, which ReadingText later turns
 * into text. The decimal places counted while parsing travel with the entry, so that ScaledValue
 * can round away binary noise.
 */
#include "common/Calibration.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "wire/Utf8.h"

namespace quorvel::server {

namespace {

constexpr const char* kForm = "must be LABEL=UNIT:SCALE:OFFSET, e.g. Thermometer=°C:0.322581:-50";
constexpr const char* kLabels[] = {"Potentiometer", "Thermometer"};
constexpr std::size_t kLongestUnit = 16;
// The largest raw reading a client can send.
constexpr double kLargestRaw = 65535.0;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A plain decimal number: optional sign, digits with an optional point and fraction, optional
// exponent. strtod alone would also take "inf", "nan" and hexadecimal.
std::optional<double> DecimalNumber(std::string_view text) {
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    // Counts digits on both sides of the point, so ".5" and "5." pass while "." and "+" do not.
    std::size_t digits = 0;
    while (at < text.size() && IsDigit(text[at])) ++at, ++digits;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && IsDigit(text[at])) ++at, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        std::size_t exponent = 0;
        while (at < text.size() && IsDigit(text[at])) ++at, ++exponent;
        if (exponent == 0) return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    // The copy gives strtod the terminating NUL that a string_view need not have.
    const double value = std::strtod(std::string(text).c_str(), nullptr);
    // The form alone does not bound the size: "1e999" gets this far and overflows to infinity.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::string UnitFault(std::string_view unit) {
    if (unit.empty()) return "the unit is empty";
    // Counts bytes, not characters: "°C" takes 3 of the 16.
    if (unit.size() > kLongestUnit) {
        return "the unit is longer than " + std::to_string(kLongestUnit) + " bytes";
    }
    for (const char c : unit) {
        const auto byte = static_cast<unsigned char>(c);
        // The cast matters where char is signed: the bytes of "°" would be negative there and be
        // taken for control characters.
        if (byte < 0x20 || byte == 0x7f) return "the unit holds a control character";
    }
    if (!IsPlainText(unit)) return "the unit is not UTF-8 text";
    return std::string();
}

// Digits after the point of a decimal number ("0.322581": 6, "-50": 0); -1 with an exponent.
int Decimals(std::string_view text) {
    if (text.find_first_of("eE") != std::string_view::npos) return -1;
    const std::size_t point = text.find('.');
    return point == std::string_view::npos ? 0 : static_cast<int>(text.size() - point - 1);
}

}  // namespace

std::string Calibrations::Add(std::string_view text) {
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) return std::string("no '=': ") + kForm;
    const std::string label(text.substr(0, equals));
    bool known = false;
    for (const char* name : kLabels) known = known || label == name;
    if (!known) {
        return "'" + label + "' is not a label of a reading: Potentiometer or Thermometer";
    }
    const std::string_view rest = text.substr(equals + 1);
    // The two colons are sought from the right, so a unit may hold colons itself: "a:b:2:3" gives
    // unit "a:b", scale 2 and offset 3. When the last colon stands at 0 there can be no other
    // before it, and second - 1 would wrap around to a search of the whole text.
    const auto second = rest.rfind(':');
    const auto first = second == std::string_view::npos || second == 0
                           ? std::string_view::npos
                           : rest.rfind(':', second - 1);
    if (first == std::string_view::npos) return std::string("not three parts after '=': ") + kForm;
    const std::string_view unit = rest.substr(0, first);
    const std::string_view scaleText = rest.substr(first + 1, second - first - 1);
    const std::string_view offsetText = rest.substr(second + 1);
    if (std::string fault = UnitFault(unit); !fault.empty()) return fault;
    const auto scale = DecimalNumber(scaleText);
    if (!scale) return "scale '" + std::string(scaleText) + "' is not a decimal number";
    if (*scale == 0) return "scale 0 would give every reading the same value";
    const auto offset = DecimalNumber(offsetText);
    if (!offset) return "offset '" + std::string(offsetText) + "' is not a decimal number";
    // The sum of magnitudes at the largest raw reading bounds every result from 0 to 65535,
    // whatever the signs, so those readings scale to finite numbers.
    if (!std::isfinite(std::fabs(*scale) * kLargestRaw + std::fabs(*offset))) {
        return "scale and offset give readings beyond the range of a number";
    }
    // The first calibration of a label stays; a second one is refused rather than replacing it.
    if (byLabel_.count(label) != 0) return label + " already has a calibration";
    const int scaleDecimals = Decimals(scaleText);
    const int offsetDecimals = Decimals(offsetText);
    // "0.322581" and "-50" have 6 and 0 decimals, so 6 is kept. An exponent in either one gives
    // -1, which turns rounding off.
    byLabel_[label] = Calibration{
        std::string(unit), *scale, *offset,
        scaleDecimals < 0 || offsetDecimals < 0 ? -1 : std::max(scaleDecimals, offsetDecimals)};
    return std::string();
}

const Calibration* Calibrations::Find(const std::string& label) const {
    const auto it = byLabel_.find(label);
    return it == byLabel_.end() ? nullptr : &it->second;
}

// Needs a label and a value besides a valid reading; the pointer that Find returns is used only
// within this call.
void Calibrations::Apply(MessageRow& row) const {
    if (byLabel_.empty() || !row.valid || row.kind != "reading" || !row.label || !row.value) {
        return;
    }
    const Calibration* calibration = Find(*row.label);
    if (calibration == nullptr) return;
    row.scaled =
        ScaledValue(*row.value, calibration->scale, calibration->offset, calibration->decimals);
    row.unit = calibration->unit;
}

double ScaledValue(std::int64_t raw, double scale, double offset, int decimals) {
    double scaled = static_cast<double>(raw) * scale + offset;
    // With 223, 0.322581, -50 and 6 decimals, the sum may come out as 21.935563000000002; times
    // 1000000, rounded and divided again it is 21.935563.
    if (decimals >= 0 && decimals <= 12) {
        const double unit = std::pow(10.0, decimals);
        const double rounded = std::round(scaled * unit) / unit;
        // The multiplication can overflow for a huge value, e.g. 1e300 with 12 decimals; the
        // unrounded number is kept then.
        if (std::isfinite(rounded)) scaled = rounded;
    }
    return scaled;
}

// The shortest form can differ from what a user wrote: 0.00001 becomes "1e-05" here and gives -1,
// where the written text has 5 decimals.
int ShortestDecimals(double scale, double offset) {
    int most = 0;
    for (const double number : {scale, offset}) {
        char text[32];
        const auto [end, error] = std::to_chars(text, text + sizeof text, number);
        if (error != std::errc()) return -1;
        const int decimals = Decimals(std::string_view(text, static_cast<std::size_t>(end - text)));
        if (decimals < 0) return -1;
        most = std::max(most, decimals);
    }
    return most;
}

// Rounding a small negative number can leave a negative zero, which would print with its sign.
std::string ScaledText(double scaled) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", scaled);
    // "-0" says nothing that "0" does not.
    return std::string(text) == "-0" ? "0" : text;
}

std::string ReadingText(std::int64_t value, const std::optional<double>& scaled,
                        const std::optional<std::string>& unit) {
    // A scaled value without its unit, or a unit alone, falls back to raw counts.
    if (scaled && unit) return std::to_string(value) + " = " + ScaledText(*scaled) + " " + *unit;
    return std::to_string(value) + " (raw counts)";
}

std::string ReadingText(const MessageRow& row) {
    return ReadingText(row.value.value_or(0), row.scaled, row.unit);
}

}  // namespace quorvel::server
