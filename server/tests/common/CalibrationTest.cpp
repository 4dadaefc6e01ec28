// --calibrate values, and what a calibration makes of a row.
#include "common/Calibration.h"

#include <gtest/gtest.h>

namespace quorvel::server {
namespace {

// Builds a row as it is before calibration: raw joins label and value, such as "Thermometer223",
// while scaled and unit stay unset for Apply to fill.
MessageRow Reading(const std::string& label, std::int64_t value, bool valid = true) {
    MessageRow row;
    row.kind = "reading";
    row.label = label;
    row.value = value;
    row.valid = valid;
    row.raw = label + std::to_string(value);
    return row;
}

// Each text goes into a fresh Calibrations, then one reading is run through it. The result is raw
// * scale + offset: 223 * 0.322581 - 50 gives 21.935563.
TEST(Calibrations, TakesLabelUnitScaleAndOffset) {
    struct Case {
        const char* text;
        const char* label;
        std::int64_t raw;
        double scaled;
        const char* unit;
    };
    // The numbers may carry an exponent, a leading plus or no digit before the point: with
    // "-.5:180" a raw 360 becomes -180 + 180 = 0. Scale and offset are split off from the right,
    // so a unit may itself hold a colon.
    const Case cases[] = {
        {"Thermometer=°C:0.1:0", "Thermometer", 223, 22.3, "°C"},
        {"Thermometer=°C:0.322581:-50", "Thermometer", 223, 223 * 0.322581 - 50, "°C"},
        {"Potentiometer=%:0.0977517:0", "Potentiometer", 1023, 1023 * 0.0977517, "%"},
        {"Potentiometer=V:3.3e-3:+0", "Potentiometer", 1000, 3.3, "V"},
        {"Potentiometer=deg:-.5:180", "Potentiometer", 360, 0, "deg"},
        {"Thermometer=K:1:273.15", "Thermometer", 0, 273.15, "K"},
        {"Thermometer=m:s:2:0", "Thermometer", 3, 6, "m:s"},  // the last two colons split
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Calibrations calibrations;
        // An empty string means the text was taken; anything else is the fault. The assertion ends
        // the test on a refusal, as the checks below need the calibration.
        ASSERT_EQ(calibrations.Add(c.text), "");
        MessageRow row = Reading(c.label, c.raw);
        calibrations.Apply(row);
        // Asserted, not just expected, because the next line dereferences the optional.
        ASSERT_TRUE(row.scaled);
        // The comparison allows for the last bits: 223 * 0.1 need not be the very double that 22.3
        // is.
        EXPECT_DOUBLE_EQ(*row.scaled, c.scaled);
        EXPECT_EQ(row.unit, c.unit);
    }
}

TEST(Calibrations, RefusesEachBadPartWithWhatIsWrong) {
    // The unit's limit counts bytes, and abcdefghijklmnopq has 17. 1e999 fails as a number by
    // itself, while 1e304 and 1e308 are both finite doubles and are refused only together: a raw
    // 8000 would give 8e307 + 1e308, past the largest double of about 1.797e308. -0.0 equals 0 and
    // is refused as such.
    const std::pair<const char*, const char*> cases[] = {
        {"Thermometer",
         "no '=': must be LABEL=UNIT:SCALE:OFFSET, e.g. Thermometer=°C:0.322581:-50"},
        {"Thermometer=°C:0.1",
         "not three parts after '=': must be LABEL=UNIT:SCALE:OFFSET, e.g. "
         "Thermometer=°C:0.322581:-50"},
        {"Thermometer=0.1:0",
         "not three parts after '=': must be LABEL=UNIT:SCALE:OFFSET, e.g. "
         "Thermometer=°C:0.322581:-50"},
        {"thermometer=°C:0.1:0",
         "'thermometer' is not a label of a reading: Potentiometer or Thermometer"},
        {"=°C:0.1:0", "'' is not a label of a reading: Potentiometer or Thermometer"},
        {"Thermometer=:0.1:0", "the unit is empty"},
        {"Thermometer=a\tb:0.1:0", "the unit holds a control character"},
        {"Thermometer=\xff:0.1:0", "the unit is not UTF-8 text"},
        {"Thermometer=abcdefghijklmnopq:1:0", "the unit is longer than 16 bytes"},
        {"Thermometer=°C::0", "scale '' is not a decimal number"},
        {"Thermometer=°C:x:0", "scale 'x' is not a decimal number"},
        {"Thermometer=°C:0,1:0", "scale '0,1' is not a decimal number"},
        {"Thermometer=°C:inf:0", "scale 'inf' is not a decimal number"},
        {"Thermometer=°C:nan:0", "scale 'nan' is not a decimal number"},
        {"Thermometer=°C:0x10:0", "scale '0x10' is not a decimal number"},
        {"Thermometer=°C:1e:0", "scale '1e' is not a decimal number"},
        {"Thermometer=°C:1e999:0", "scale '1e999' is not a decimal number"},
        {"Thermometer=°C:0:5", "scale 0 would give every reading the same value"},
        {"Thermometer=°C:-0.0:5", "scale 0 would give every reading the same value"},
        {"Thermometer=°C:0.1:", "offset '' is not a decimal number"},
        {"Thermometer=°C:0.1:-", "offset '-' is not a decimal number"},
        {"Thermometer=°C:0.1: 1", "offset ' 1' is not a decimal number"},
        {"Thermometer=°C:1e304:1e308",
         "scale and offset give readings beyond the range of a number"},
    };
    for (const auto& [text, fault] : cases) {
        // A new object for each text, so no case can fail because of a label that an earlier one
        // took.
        Calibrations calibrations;
        EXPECT_EQ(calibrations.Add(text), fault) << text;
        // A refused text must leave nothing behind, not even the parts that were good.
        EXPECT_TRUE(calibrations.Empty()) << text;
    }
    Calibrations twice;
    ASSERT_EQ(twice.Add("Thermometer=°C:0.1:0"), "");
    // The label alone decides, whatever the unit and numbers are. The refused second text must not
    // change the first, so the unit is still °C and not K.
    EXPECT_EQ(twice.Add("Thermometer=K:0.1:273.15"), "Thermometer already has a calibration");
    EXPECT_EQ(twice.Find("Thermometer")->unit, "°C");
}

// Each of the three rows misses one condition: the first has a label without a calibration, the
// second is not valid, the third is a count and not a reading. Apply must leave both scaled and
// unit unset on them.
TEST(Calibrations, ScaleOnlyValidReadingsOfACalibratedLabel) {
    Calibrations calibrations;
    ASSERT_EQ(calibrations.Add("Thermometer=°C:0.1:0"), "");
    MessageRow other = Reading("Potentiometer", 666);
    MessageRow invalid = Reading("Thermometer", 223, false);
    MessageRow count;
    count.kind = "count";
    count.value = 223;
    count.valid = true;
    // Pointers, so that Apply works on the rows themselves and not on copies.
    for (MessageRow* row : {&other, &invalid, &count}) {
        calibrations.Apply(*row);
        EXPECT_FALSE(row->scaled) << row->raw;
        EXPECT_FALSE(row->unit) << row->raw;
    }
}

// The scaled value is shown with six significant digits, so 21.935563 becomes 21.9356 and 65535e6
// turns to exponent form. Negative zero loses its sign. A scaled value without a unit counts as
// uncalibrated, so the last case shows raw counts although 22.3 is given.
TEST(ReadingText, SaysWhenAReadingIsRawCounts) {
    EXPECT_EQ(ReadingText(223, 22.3, std::string("°C")), "223 = 22.3 °C");
    EXPECT_EQ(ReadingText(223, 223 * 0.322581 - 50, std::string("°C")), "223 = 21.9356 °C");
    EXPECT_EQ(ReadingText(0, -0.0, std::string("V")), "0 = 0 V");
    EXPECT_EQ(ReadingText(65535, 65535e6, std::string("x")), "65535 = 6.5535e+10 x");
    EXPECT_EQ(ReadingText(223, std::nullopt, std::nullopt), "223 (raw counts)");
    EXPECT_EQ(ReadingText(223, 22.3, std::nullopt), "223 (raw counts)");
}

}  // namespace
}  // namespace quorvel::server
