// --mqtt URLs, good and bad, their redaction, and the payloads of the topics.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "publish/MqttTopics.h"
#include "publish/MqttUrl.h"

namespace quorvel::server::publish {
namespace {

// ParseMqttUrl returns the fault as text, empty on success, and fills the target it is given. The
// cases cover what an omitted part becomes: port 1883 for mqtt, 8883 for mqtts, and the prefix
// quorvel, also when only a bare slash follows the host.
TEST(MqttUrlTest, GoodUrls) {
    struct Case {
        const char* text;
        bool tls;
        const char* user;
        const char* password;  // null: none
        const char* host;
        int port;
        const char* prefix;
        // The described form spells out port and prefix even where the URL left them out, puts the
        // brackets back around an IPv6 host, and drops the password: ha:p%40ss:w@ becomes ha@.
        const char* described;
    };
    const Case cases[] = {
        {"mqtt://127.0.0.1", false, "", nullptr, "127.0.0.1", 1883, "quorvel",
         "mqtt://127.0.0.1:1883/quorvel"},
        {"mqtt://broker.lan:1884/", false, "", nullptr, "broker.lan", 1884, "quorvel",
         "mqtt://broker.lan:1884/quorvel"},
        {"mqtts://ha:p%40ss:w@10.0.0.2/site/pis", true, "ha", "p@ss:w", "10.0.0.2", 8883,
         "site/pis", "mqtts://ha@10.0.0.2:8883/site/pis"},
        {"mqtt://u@[::1]:1999/x", false, "u", nullptr, "::1", 1999, "x", "mqtt://u@[::1]:1999/x"},
        {"mqtt://u:@h", false, "u", "", "h", 1883, "quorvel", "mqtt://u@h:1883/quorvel"},
    };
    for (const Case& c : cases) {
        MqttTarget target;
        ASSERT_EQ(ParseMqttUrl(c.text, &target), "") << c.text;
        EXPECT_EQ(target.tls, c.tls) << c.text;
        EXPECT_EQ(target.user, c.user) << c.text;
        // An absent password and an empty one are different results: u@ gives none, while u:@
        // gives one that holds the empty string.
        EXPECT_EQ(target.password.has_value(), c.password != nullptr) << c.text;
        if (c.password) {
            EXPECT_EQ(*target.password, c.password) << c.text;
        }
        EXPECT_EQ(target.host, c.host) << c.text;
        EXPECT_EQ(target.port, c.port) << c.text;
        EXPECT_EQ(target.prefix, c.prefix) << c.text;
        EXPECT_EQ(target.Describe(), c.described) << c.text;
    }
}

// Faults are compared word for word, so rewording a message in the parser breaks this test. Ports
// 0 and 65536 lie just outside the range on either side, and the slash that is accepted straight
// after a host is refused after a prefix level.
TEST(MqttUrlTest, BadUrls) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h", "must begin with mqtt:// or mqtts://"},
        {"mqtt://", "no host"},
        {"mqtt://h:0", "port must be 1..65535"},
        {"mqtt://h:65536", "port must be 1..65535"},
        {"mqtt://h:", "an empty port"},
        {"mqtt://h:x1", "port must be 1..65535"},
        {"mqtt://h/a/#", "the prefix must not hold '+' or '#'"},
        {"mqtt://h/a//b", "the prefix must not have an empty level"},
        {"mqtt://h/a/", "the prefix must not have an empty level"},
        {"mqtt://:pw@h", "an empty user name before '@'"},
        {"mqtt://u:%zz@h", "a bad %-escape in the password"},
        {"mqtt://[::1", "an IPv6 address without ']'"},
        {"mqtt://[1.2.3.4]", "'1.2.3.4' is not an IPv6 address"},
        {"mqtt://ho st", "'ho st' is not a host name or address"},
    };
    for (const auto& [text, fault] : cases) {
        MqttTarget target;
        EXPECT_EQ(ParseMqttUrl(text, &target), fault) << text;
    }
}

// The password runs from the first colon of the user part to the last '@' before the path, so
// se@cret is hidden whole. Without a password the URL comes back unchanged, even when its prefix
// holds a colon and an '@', as a:b@c does.
TEST(MqttUrlTest, RedactionHidesOnlyThePassword) {
    EXPECT_EQ(RedactMqttUrl("mqtt://u:secret@h:1/p"), "mqtt://u:***@h:1/p");
    EXPECT_EQ(RedactMqttUrl("mqtt://u:se@cret@h"), "mqtt://u:***@h");
    EXPECT_EQ(RedactMqttUrl("mqtt://u@h:1/p"), "mqtt://u@h:1/p");
    EXPECT_EQ(RedactMqttUrl("mqtt://h:1/a:b@c"), "mqtt://h:1/a:b@c");
}

TEST(MqttTopicsTest, DevicesAndPayloads) {
    EXPECT_EQ(DeviceLevel("192.168.1.20", ""), "192_168_1_20");
    // Each separator becomes its own underscore, so the double colon gives two.
    EXPECT_EQ(DeviceLevel("fd00::1", ""), "fd00__1");
    // A given name takes the place of the address and keeps its dot; IdSafe is what replaces that
    // dot.
    EXPECT_EQ(DeviceLevel("192.168.1.20", "green.house"), "green.house");
    EXPECT_EQ(IdSafe("green.house"), "green_house");
    ReadingState raw{666, std::nullopt, std::nullopt, "2024-03-05T13:07:09.123456Z"};
    // With no scaled value the payload is the raw number.
    EXPECT_EQ(ReadingPayload(raw), "666");
    EXPECT_EQ(
        ReadingJson(raw),
        R"({"raw":666,"received_at":"2024-03-05T13:07:09.123456Z","scaled":null,"unit":null})");
    ReadingState scaled{223, 21.935563, std::string("°C"), "2024-03-05T13:07:09.123456Z"};
    // The plain payload is shortened to 21.9356, while the JSON below still carries 21.935563.
    EXPECT_EQ(ReadingPayload(scaled), "21.9356");
    const auto json = nlohmann::json::parse(ReadingJson(scaled));
    EXPECT_EQ(json.at("unit"), "°C");
    EXPECT_DOUBLE_EQ(json.at("scaled").get<double>(), 21.935563);
    // 1709644029 is 2024-03-05T13:07:09Z.
    EXPECT_EQ(ClockOffsetPayload(1709644029, "2024-03-05T13:07:09.700000Z"), "-0.700");
    // The offset is device time minus receive time, in seconds with three decimals: 31 - 29 gives
    // 2.000, and 29 - 29.7 above gives -0.700. A receive time that cannot be read gives an empty
    // payload.
    EXPECT_EQ(ClockOffsetPayload(1709644031, "2024-03-05T13:07:09.000000Z"), "2.000");
    EXPECT_EQ(ClockOffsetPayload(1, "yesterday"), "");
}

TEST(MqttTopicsTest, DiscoveryOfAnUncalibratedDevice) {
    DiscoveryInput input{"homeassistant", "quorvel", "192_168_1_20",
                         "192.168.1.20",  "",        "quorvel/192_168_1_20/status"};
    const auto messages = DiscoveryMessages(input, Calibrations{});
    // Stops the test here on a wrong count, since the messages are indexed up to 3 below.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].topic, "homeassistant/sensor/quorvel_192_168_1_20/potentiometer/config");
    EXPECT_EQ(messages[3].topic, "homeassistant/sensor/quorvel_192_168_1_20/clock_offset/config");
    const auto thermometer = nlohmann::json::parse(messages[1].payload);
    EXPECT_EQ(thermometer.at("state_topic"), "quorvel/192_168_1_20/Thermometer");
    // Without a calibration there is no unit to announce, so both keys must be missing altogether,
    // not present as null.
    EXPECT_FALSE(thermometer.contains("unit_of_measurement"));
    EXPECT_FALSE(thermometer.contains("device_class"));
    EXPECT_EQ(thermometer.at("device").at("name"), "Quorvel 192.168.1.20");
    const auto count = nlohmann::json::parse(messages[2].payload);
    EXPECT_EQ(count.at("state_topic"), "quorvel/192_168_1_20/count");
    EXPECT_EQ(count.at("unique_id"), "quorvel_192_168_1_20_count");
}

}  // namespace
}  // namespace quorvel::server::publish
