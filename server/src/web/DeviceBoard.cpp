#include "web/DeviceBoard.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "common/Log.h"
#include "common/TimeBound.h"
#include "web/RowJson.h"

namespace quorvel::server::web {

namespace {

std::int64_t Seconds(DeviceBoard::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// "YYYY-MM-DDTHH:MM" of a minute since the epoch, as received_at begins.
std::string MinuteText(std::int64_t minute) {
    const std::time_t seconds = static_cast<std::time_t>(minute * 60);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M", &utc);
    return text;
}

std::string UtcText(DeviceBoard::Clock::time_point t) {
    const std::time_t seconds = static_cast<std::time_t>(Seconds(t));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// A label value of the Prometheus text form: backslash, quote and line feed escaped.
void AppendLabel(std::string& out, const char* name, const std::string& value) {
    out += name;
    out += "=\"";
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    out += '"';
}

void AppendShortest(std::string& out, double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, end);
}

}  // namespace

template <int N>
void DeviceBoard::Ring<N>::Add(std::int64_t unit, std::uint32_t count) {
    if (unit > newest) {
        // Clear the slots between the old newest and this one.
        for (std::int64_t u = std::max(newest + 1, unit - N + 1); u <= unit; ++u) {
            counts[static_cast<std::size_t>(u % N)] = 0;
        }
        newest = unit;
    }
    if (unit <= newest - N) return;  // too old for the ring
    counts[static_cast<std::size_t>(unit % N)] += count;
}

template <int N>
std::uint64_t DeviceBoard::Ring<N>::Sum(std::int64_t now, std::int64_t from,
                                        std::int64_t to) const {
    // Units now-from .. now-to (from >= to), skipping those the ring no longer holds.
    std::uint64_t sum = 0;
    for (std::int64_t u = now - from; u <= now - to; ++u) {
        if (u > newest || u <= newest - N) continue;
        sum += counts[static_cast<std::size_t>(u % N)];
    }
    return sum;
}

int DeviceBoard::Slot(std::optional<int> channel) {
    return channel && *channel >= 0 && *channel < 3 ? *channel : 3;
}

void DeviceBoard::Opened(const MessageRow& greeting) {
    std::lock_guard<std::mutex> lock(mutex_);
    Channel& channel = devices_[greeting.device].channels[Slot(greeting.channel)];
    if (channel.peers.empty()) {
        channel.since = greeting.receivedAt;
        channel.sinceSteady = std::chrono::steady_clock::now();
    }
    channel.peers.insert(greeting.peer);
}

void DeviceBoard::Closed(const std::string& peer, const std::string& device,
                         std::optional<int> channelNumber, Clock::time_point) {
    if (!channelNumber) return;  // never greeted: never shown as connected
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(device);
    if (it == devices_.end()) return;
    Channel& channel = it->second.channels[Slot(channelNumber)];
    if (channel.peers.erase(peer) > 0 && channel.peers.empty()) {
        channel.since = NowUtcText();
        channel.sinceSteady = std::chrono::steady_clock::now();
    }
}

DeviceBoard::Device& DeviceBoard::DeviceNamed(std::string_view name) {
    key_.assign(name);
    const auto found = byName_.find(key_);
    if (found != byName_.end()) return *found->second;
    Device& device = devices_[key_];  // a map's elements stay where they are
    byName_.emplace(key_, &device);
    return device;
}

void DeviceBoard::Stored(const std::vector<RowView>& rows, Clock::time_point now) {
    const std::int64_t second = Seconds(now);
    const std::int64_t minute = second / 60;
    std::lock_guard<std::mutex> lock(mutex_);
    Device* device = nullptr;
    std::optional<std::string_view> name;
    for (const RowView& row : rows) {
        if (!name || *name != row.device) {
            device = &DeviceNamed(row.device);
            name = row.device;
        }
        Channel& channel = device->channels[Slot(row.channel)];
        channel.lastMessage = row.receivedAt;
        const std::optional<std::int64_t> micros = receivedAt_.Micros(row.receivedAt);
        const double received = micros ? static_cast<double>(*micros) / 1e6 : 0;
        device->lastSeen = std::max(device->lastSeen, received);
        if (row.valid && row.value) {
            if (row.kind == "reading" && row.label) {
                Reading& reading = device->readings[std::string(*row.label)];
                reading.raw = *row.value;
                reading.scaled = row.scaled;
                reading.unit = row.unit.value_or("");
            } else if (row.kind == "count") {
                device->count = *row.value;
            } else if (row.kind == "time" && received > 0) {
                device->clockOffset = static_cast<double>(*row.value) + 0.5 - received;
            }
        }
        ++channel.stored;
        channel.perSecond.Add(second, 1);
        if (!row.valid) channel.invalidPerMinute.Add(minute, 1);
    }
}

void DeviceBoard::Seed(const std::vector<ReadOnlyDatabase::LastSeen>& last,
                       const std::vector<ReadOnlyDatabase::InvalidCount>& invalid,
                       Clock::time_point now) {
    const std::int64_t minute = Seconds(now) / 60;
    std::map<std::string, std::int64_t> minutes;
    for (std::int64_t m = minute - 60; m <= minute; ++m) minutes[MinuteText(m)] = m;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& seen : last) {
        Channel& channel = devices_[seen.device].channels[Slot(seen.channel)];
        if (seen.receivedAt > channel.lastMessage) channel.lastMessage = seen.receivedAt;
        if (channel.peers.empty() && channel.since.empty()) channel.since = seen.receivedAt;
    }
    for (const auto& count : invalid) {
        const auto it = minutes.find(count.minute);
        if (it == minutes.end()) continue;
        devices_[count.device].channels[Slot(count.channel)].invalidPerMinute.Add(
            it->second, static_cast<std::uint32_t>(count.count));
    }
}

void DeviceBoard::Follow(const std::vector<ReadOnlyDatabase::Activity>& activity) {
    std::lock_guard<std::mutex> lock(mutex_);
    following_ = true;
    for (auto& [name, device] : devices_) {
        for (Channel& channel : device.channels) channel.followedRecent = 0;
    }
    for (const auto& seen : activity) {
        Channel& channel = devices_[seen.device].channels[Slot(seen.channel)];
        channel.followedRecent = seen.recent;
        if (seen.newest > channel.followedNewest) channel.followedNewest = seen.newest;
        if (channel.peers.empty() && channel.since.empty()) channel.since = seen.newest;
    }
}

std::string DeviceBoard::Prometheus() const {
    // A copy of what the series need, taken under the lock; the text is formed after it, so the
    // event loop waits for the copy only.
    struct Shown {
        std::string name;
        const Device* device;
        double lastSeen;
    };
    std::vector<std::pair<std::string, Device>> copies;
    std::size_t known = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        known = devices_.size();
        // The most lately seen devices, at most kMetricDevices.
        std::vector<std::pair<double, const std::string*>> order;
        for (const auto& [name, device] : devices_) {
            if (device.lastSeen > 0) order.emplace_back(device.lastSeen, &name);
        }
        const std::size_t shown = std::min(order.size(), kMetricDevices);
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown),
                          order.end(),
                          [](const auto& a, const auto& b) { return a.first > b.first; });
        order.resize(shown);
        std::sort(order.begin(), order.end(),
                  [](const auto& a, const auto& b) { return *a.second < *b.second; });
        copies.reserve(shown);
        for (const auto& [lastSeen, name] : order) {
            const Device& device = devices_.at(*name);
            Device copy;
            copy.readings = device.readings;
            copy.count = device.count;
            copy.clockOffset = device.clockOffset;
            copy.lastSeen = device.lastSeen;
            copies.emplace_back(*name, std::move(copy));
        }
    }
    std::vector<Shown> order;
    for (const auto& [name, device] : copies) order.push_back({name, &device, device.lastSeen});
    const std::size_t shown = order.size();
    std::string raw, scaled, count, offset, seen;
    for (const Shown& entry : order) {
        const Device& device = *entry.device;
        const double lastSeen = entry.lastSeen;
        std::string labels;
        AppendLabel(labels, "device", entry.name);
        if (const std::string given = names_.NameOf(entry.name); !given.empty()) {
            labels += ',';
            AppendLabel(labels, "name", given);
        }
        const auto sample = [&](std::string& out, const char* metric, const std::string& more,
                                double value) {
            out += metric;
            out += '{' + labels + more + "} ";
            AppendShortest(out, value);
            out += '\n';
        };
        for (const auto& [label, reading] : device.readings) {
            std::string more = ",";
            AppendLabel(more, "label", label);
            sample(raw, "quorvel_device_reading_raw", more, static_cast<double>(reading.raw));
            if (reading.scaled) {
                more += ',';
                AppendLabel(more, "unit", reading.unit);
                sample(scaled, "quorvel_device_reading", more, *reading.scaled);
            }
        }
        if (device.count)
            sample(count, "quorvel_device_count", "", static_cast<double>(*device.count));
        if (device.clockOffset)
            sample(offset, "quorvel_device_clock_offset_seconds", "", *device.clockOffset);
        sample(seen, "quorvel_device_last_seen_timestamp_seconds", "", lastSeen);
    }
    std::string out;
    const auto family = [&](const char* metric, const char* help, const std::string& samples) {
        out += std::string("# HELP ") + metric + " " + help + "\n# TYPE " + metric + " gauge\n";
        out += samples;
    };
    family("quorvel_device_reading_raw",
           "The latest valid reading of each device and label, in raw counts.", raw);
    family("quorvel_device_reading",
           "The latest valid reading of each device and label in the unit of its calibration.",
           scaled);
    family("quorvel_device_count", "The latest valid push-button count of each device.", count);
    family("quorvel_device_clock_offset_seconds",
           "The device's clock minus the server's receive time of its latest valid time message, "
           "the middle of the 1 s band that its whole seconds allow (within +-0.5 s).",
           offset);
    family("quorvel_device_last_seen_timestamp_seconds",
           "When the server last stored a message of the device (Unix time).", seen);
    family("quorvel_device_series_devices_left_out",
           "Devices left out of the per-device series above their limit.",
           "quorvel_device_series_devices_left_out " +
               std::to_string(known > shown ? known - shown : 0) + "\n");
    return out;
}

bool DeviceBoard::Knows(const std::string& device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.count(device) > 0;
}

std::string DeviceBoard::Json(Clock::time_point now) const {
    const std::int64_t second = Seconds(now);
    const std::int64_t minute = second / 60;
    const auto steadyNow = std::chrono::steady_clock::now();
    const std::int64_t nowMicros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::string out = "{\"time\":";
    AppendJsonString(out, UtcText(now));
    out += ",\"devices\":[";
    std::lock_guard<std::mutex> lock(mutex_);
    bool firstDevice = true;
    for (const auto& [name, device] : devices_) {
        out += firstDevice ? "" : ",";
        firstDevice = false;
        out += "{\"device\":";
        AppendJsonString(out, name);
        out += ",\"name\":";
        if (const std::string given = names_.NameOf(name); given.empty()) {
            out += "null";
        } else {
            AppendJsonString(out, given);
        }
        out += ",\"channels\":[";
        std::uint64_t invalidTotal = 0;
        for (int slot = 0; slot < 4; ++slot) {
            const Channel& channel = device.channels[slot];
            // The last full seconds; the current one is still filling.
            double rate =
                static_cast<double>(channel.perSecond.Sum(second, kRateSeconds, 1)) / kRateSeconds;
            // A shared database also counts what other servers stored.
            rate = std::max(rate, static_cast<double>(channel.followedRecent) / kRateSeconds);
            const std::string& last = channel.followedNewest > channel.lastMessage
                                          ? channel.followedNewest
                                          : channel.lastMessage;
            // The last 60 minutes: the current one and the 59 before it.
            const std::uint64_t invalid = channel.invalidPerMinute.Sum(minute, 59, 0);
            invalidTotal += invalid;
            if (slot == 3) continue;
            char number[32];
            std::snprintf(number, sizeof number, "%.1f", rate);
            out += slot ? "," : "";
            out += "{\"channel\":" + std::to_string(slot);
            out += std::string(",\"connected\":") + (channel.peers.empty() ? "false" : "true");
            out += ",\"connections\":" + std::to_string(channel.peers.size());
            out += ",\"since\":";
            if (channel.since.empty()) {
                out += "null";
            } else if (channel.sinceSteady) {
                const auto ago = std::chrono::duration_cast<std::chrono::microseconds>(
                    steadyNow - *channel.sinceSteady);
                AppendJsonString(out, FormatUtcMicros(nowMicros - ago.count()));
            } else {
                AppendJsonString(out, channel.since);
            }
            out += ",\"last_message\":";
            if (last.empty()) {
                out += "null";
            } else {
                AppendJsonString(out, last);
            }
            // Connected here, or (with a shared database) received lately from anywhere.
            const bool active =
                !channel.peers.empty() ||
                (following_ && !channel.followedNewest.empty() &&
                 channel.followedNewest >= UtcText(now - std::chrono::seconds(kActiveSeconds)));
            out += std::string(",\"active\":") + (active ? "true" : "false");
            out += std::string(",\"messages_per_second\":") + number;
            out += ",\"invalid_last_hour\":" + std::to_string(invalid);
            out += "}";
        }
        out += "],\"invalid_last_hour\":" + std::to_string(invalidTotal) + "}";
    }
    out += "]}";
    return out;
}

}  // namespace quorvel::server::web
