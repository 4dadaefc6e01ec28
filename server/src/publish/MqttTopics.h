// The topics and payloads of what the server publishes over MQTT, and the Home Assistant
// discovery messages that describe them. Pure functions: no broker, no clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Calibration.h"

namespace quorvel::server::publish {

// A device's level of the topics: its --name, else its address with every character other
// than letters, digits, '_' and '-' made '_' (192.168.1.20 is 192_168_1_20).
std::string DeviceLevel(const std::string& device, const std::string& name);

// Letters, digits, '_' and '-' only, as Home Assistant's ids and its discovery topics take.
std::string IdSafe(std::string_view text);

// The latest valid reading of one label.
struct ReadingState {
    std::int64_t raw = 0;
    std::optional<double> scaled;
    std::optional<std::string> unit;
    std::string receivedAt;
};

// PREFIX/DEVICE/LABEL: the scaled value where calibrated ("21.9356"), else the raw count.
std::string ReadingPayload(const ReadingState& reading);
// PREFIX/DEVICE/LABEL/json:
// {"raw":223,"scaled":21.9356,"unit":"°C","received_at":"2024-03-05T13:07:09.123456Z"}, with
// null scaled and unit for raw counts.
std::string ReadingJson(const ReadingState& reading);
// PREFIX/DEVICE/clock_offset: the device's clock minus the receive time in seconds, e.g. "-0.712";
// empty when the receive time is not one of ours.
std::string ClockOffsetPayload(std::int64_t deviceSeconds, const std::string& receivedAt);

struct Message {
    std::string topic;
    std::string payload;
};

// What the discovery messages of a device need to know.
struct DiscoveryInput {
    std::string discoveryPrefix;  // e.g. "homeassistant"
    std::string prefix;           // the state topics' prefix, e.g. "quorvel"
    std::string level;            // DeviceLevel
    std::string device;           // the address
    std::string name;             // --name, or empty
    // The topic telling whether the entities are available: PREFIX/DEVICE/status, or the
    // server's own where the device's is not published.
    std::string availabilityTopic;
};

// The labels that a Quorvel sends, in the order of their discovery messages.
const std::vector<std::string>& ReadingLabels();

// One retained config message per label, plus the counter and the clock offset, in Home
// Assistant's MQTT discovery form (DISCOVERY/sensor/quorvel_DEVICE/OBJECT/config).
std::vector<Message> DiscoveryMessages(const DiscoveryInput& input,
                                       const Calibrations& calibrations);

}  // namespace quorvel::server::publish
