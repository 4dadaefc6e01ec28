// The value messages of the counter and sensor channels, as bytes on the wire.
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "Net.h"
#include "Quorvel.h"

namespace {

using namespace testsupport;
using namespace std::string_literals;

TEST(SendPushBTest, CountMessagesAreDecimalTextAndNul) {
    const struct {
        int count;
        std::string bytes;
    } cases[] = {
        {1, "1\0"s},
        {-3, "-3\0"s},
        {0, "0\0"s},
        {INT_MAX, "2147483647\0"s},
        {INT_MIN, "-2147483648\0"s},  // 12 bytes, the longest count message
    };
    for (const auto& test : cases) {
        SocketPair pair = MakeSocketPair();
        SendPushB(pair.writer.Fd(), test.count);
        EXPECT_EQ(Escaped(pair.reader.TakeAvailable()), Escaped(test.bytes)) << test.count;
    }
}

TEST(SendPoThTest, LabelledValuesHaveNoSeparator) {
    const struct {
        const char* label;
        int value;
        std::string bytes;
    } cases[] = {
        {"Potentiometer", 0, "Potentiometer0\0"s},      // 15 bytes
        {"Potentiometer", 512, "Potentiometer512\0"s},  // 17 bytes
        {"Thermometer", 65535, "Thermometer65535\0"s},  // 17 bytes
        {"Thermometer", 0, "Thermometer0\0"s},          // 13 bytes
    };
    for (const auto& test : cases) {
        SocketPair pair = MakeSocketPair();
        SendPoTh(pair.writer.Fd(), test.value, test.label);
        EXPECT_EQ(Escaped(pair.reader.TakeAvailable()), Escaped(test.bytes));
    }
}

TEST(SendPoThTest, CallersLabelIsUnchangedAndReusable) {
    SocketPair pair = MakeSocketPair();
    std::string strLabel = "Thermometer";
    SendPoTh(pair.writer.Fd(), 21, strLabel);
    SendPoTh(pair.writer.Fd(), 22, strLabel);
    EXPECT_EQ(strLabel, "Thermometer");
    EXPECT_EQ(pair.reader.TakeAvailable(), "Thermometer21\0Thermometer22\0"s);
}

TEST(ChangeCountTest, HoldsAtTheEndsOfTheRange) {
    const struct {
        int before;
        int step;
        int after;
        bool changed;
    } cases[] = {
        {0, 1, 1, true},
        {0, -1, -1, true},
        {INT_MAX - 1, 1, INT_MAX, true},
        {INT_MAX, 1, INT_MAX, false},
        {INT_MAX, -1, INT_MAX - 1, true},
        {INT_MIN, -1, INT_MIN, false},
        {INT_MIN, 1, INT_MIN + 1, true},
    };
    for (const auto& test : cases) {
        int iCount = test.before;
        EXPECT_EQ(ChangeCount(iCount, test.step), test.changed) << test.before << " " << test.step;
        EXPECT_EQ(iCount, test.after) << test.before << " " << test.step;
    }
}

}  // namespace
