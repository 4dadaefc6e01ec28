/*
 * Turns readings and clock times into MQTT payload text, and a device into the Home Assistant
 * config messages that point at its state topics. Results depend on the arguments and one constant
 * label list, so calls may come in any order. The link between the two halves is spelling: a
 * config names the topic its values arrive on, so a changed label or topic ending must change
 * wherever the values are published too.
 */
#include "publish/MqttTopics.h"

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/TimeBound.h"

namespace quorvel::server::publish {

namespace {

bool IdCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool IsTemperatureUnit(const std::string& unit) {
    return unit == "°C" || unit == "°F" || unit == "K";
}

}  // namespace

std::string IdSafe(std::string_view text) {
    std::string safe(text);
    for (char& c : safe) {
        if (!IdCharacter(c)) c = '_';
    }
    return safe;
}

std::string DeviceLevel(const std::string& device, const std::string& name) {
    return name.empty() ? IdSafe(device) : name;
}

std::string ReadingPayload(const ReadingState& reading) {
    if (reading.scaled) return ScaledText(*reading.scaled);
    return std::to_string(reading.raw);
}

std::string ReadingJson(const ReadingState& reading) {
    nlohmann::json json;
    json["raw"] = reading.raw;
    json["scaled"] = reading.scaled ? nlohmann::json(*reading.scaled) : nlohmann::json(nullptr);
    json["unit"] = reading.unit ? nlohmann::json(*reading.unit) : nlohmann::json(nullptr);
    json["received_at"] = reading.receivedAt;
    // The replace handler writes U+FFFD for bytes that are not UTF-8, where the default one would
    // make dump throw.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ClockOffsetPayload(std::int64_t deviceSeconds, const std::string& receivedAt) {
    const std::optional<std::int64_t> received = ParseUtcMicros(receivedAt);
    if (!received) return "";
    // A device time of 100 s received at 100.712 s gives "-0.712", so a negative offset is a
    // device clock behind the receive time. A double holds present-day epoch seconds to under a
    // microsecond, enough for three decimals.
    const double offset = static_cast<double>(deviceSeconds) - static_cast<double>(*received) / 1e6;
    char text[48];
    std::snprintf(text, sizeof text, "%.3f", offset);
    return text;
}

const std::vector<std::string>& ReadingLabels() {
    static const std::vector<std::string> kLabels = {"Potentiometer", "Thermometer"};
    return kLabels;
}

std::vector<Message> DiscoveryMessages(const DiscoveryInput& input,
                                       const Calibrations& calibrations) {
    // The level enters state topics unchanged but ids only through IdSafe: a name a.b gives topics
    // under a.b and the id quorvel_a_b.
    const std::string id = "quorvel_" + IdSafe(input.level);
    const std::string base = input.prefix + "/" + input.level + "/";
    nlohmann::json device;
    // The braces make a JSON array of one id, not a plain string.
    device["identifiers"] = {id};
    device["name"] = "Quorvel " + (input.name.empty() ? input.device : input.name);
    device["model"] = "Quorvel";
    device["manufacturer"] = "Quorvel";
    std::vector<Message> messages;
    // Completes a config with what all entities of the device share. With discovery prefix
    // homeassistant and level 192_168_1_20, object count goes to
    // homeassistant/sensor/quorvel_192_168_1_20/count/config.
    const auto add = [&](const std::string& object, const std::string& name,
                         nlohmann::json config) {
        config["name"] = name;
        config["unique_id"] = id + "_" + object;
        config["object_id"] = id + "_" + object;
        config["device"] = device;
        config["availability_topic"] = input.availabilityTopic;
        config["payload_available"] = "online";
        config["payload_not_available"] = "offline";
        messages.push_back({input.discoveryPrefix + "/sensor/" + id + "/" + object + "/config",
                            config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    };
    for (const std::string& label : ReadingLabels()) {
        nlohmann::json config;
        config["state_topic"] = base + label;
        config["json_attributes_topic"] = base + label + "/json";
        config["state_class"] = "measurement";
        if (const Calibration* calibration = calibrations.Find(label)) {
            config["unit_of_measurement"] = calibration->unit;
            if (IsTemperatureUnit(calibration->unit)) config["device_class"] = "temperature";
        } else {
            config["icon"] = "mdi:gauge";
        }
        // Only the object id is lowered; state_topic keeps the label's case, since MQTT topics are
        // case-sensitive.
        add(Lower(label), label, std::move(config));
    }
    nlohmann::json count;
    count["state_topic"] = base + "count";
    count["state_class"] = "measurement";
    count["icon"] = "mdi:counter";
    add("count", "Counter", std::move(count));
    nlohmann::json clock;
    clock["state_topic"] = base + "clock_offset";
    clock["state_class"] = "measurement";
    clock["unit_of_measurement"] = "s";
    clock["device_class"] = "duration";
    clock["entity_category"] = "diagnostic";
    add("clock_offset", "Clock offset", std::move(clock));
    return messages;
}

}  // namespace quorvel::server::publish
