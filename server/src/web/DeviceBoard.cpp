#include "web/DeviceBoard.h"

#include <cstdio>
#include <ctime>

#include "common/Log.h"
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
    if (channel.peers.empty()) channel.since = greeting.receivedAt;
    channel.peers.insert(greeting.peer);
}

void DeviceBoard::Closed(const std::string& peer, const std::string& device,
                         std::optional<int> channelNumber, Clock::time_point) {
    if (!channelNumber) return;  // never greeted: never shown as connected
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(device);
    if (it == devices_.end()) return;
    Channel& channel = it->second.channels[Slot(channelNumber)];
    if (channel.peers.erase(peer) > 0 && channel.peers.empty()) channel.since = NowUtcText();
}

void DeviceBoard::Stored(const std::vector<MessageRow>& rows, Clock::time_point now) {
    const std::int64_t second = Seconds(now);
    const std::int64_t minute = second / 60;
    std::lock_guard<std::mutex> lock(mutex_);
    Device* device = nullptr;
    const std::string* name = nullptr;
    for (const MessageRow& row : rows) {
        if (!name || *name != row.device) {
            device = &devices_[row.device];
            name = &row.device;
        }
        Channel& channel = device->channels[Slot(row.channel)];
        channel.lastMessage = row.receivedAt;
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

bool DeviceBoard::Knows(const std::string& device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.count(device) > 0;
}

std::string DeviceBoard::Json(Clock::time_point now) const {
    const std::int64_t second = Seconds(now);
    const std::int64_t minute = second / 60;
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
        out += ",\"channels\":[";
        std::uint64_t invalidTotal = 0;
        for (int slot = 0; slot < 4; ++slot) {
            const Channel& channel = device.channels[slot];
            // The last full seconds; the current one is still filling.
            const double rate =
                static_cast<double>(channel.perSecond.Sum(second, kRateSeconds, 1)) / kRateSeconds;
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
            } else {
                AppendJsonString(out, channel.since);
            }
            out += ",\"last_message\":";
            if (channel.lastMessage.empty()) {
                out += "null";
            } else {
                AppendJsonString(out, channel.lastMessage);
            }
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
