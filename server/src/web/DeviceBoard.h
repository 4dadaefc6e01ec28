// What the devices page shows: per device and channel, whether it is connected and
// since when, its last message, messages per second and invalid messages in the last
// hour. Fed on the event loop's thread, read by the web view's threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/DeviceNames.h"
#include "common/RowView.h"
#include "common/TimeBound.h"
#include "store/MessageStore.h"
#include "web/MessageQuery.h"

namespace quorvel::server::web {

class DeviceBoard {
  public:
    using Clock = std::chrono::system_clock;
    static constexpr int kRateSeconds = 10;  // messages per second over this window
    // With a shared database: a channel the database received a row of within this time is
    // active, wherever it is connected.
    static constexpr int kActiveSeconds = 60;

    explicit DeviceBoard(DeviceNames names = {}) : names_(std::move(names)) {}

    void Opened(const MessageRow& greeting);
    void Closed(const std::string& peer, const std::string& device, std::optional<int> channel,
                Clock::time_point now);
    void Stored(const std::vector<RowView>& rows, Clock::time_point now);
    // What the database held before this run: last messages and recent invalid ones.
    void Seed(const std::vector<ReadOnlyDatabase::LastSeen>& last,
              const std::vector<ReadOnlyDatabase::InvalidCount>& invalid, Clock::time_point now);

    // What a shared database received in the last kRateSeconds: every device and channel in
    // it, with its rate and newest row (kept from call to call), from now on shown beside what
    // this server saw itself.
    void Follow(const std::vector<ReadOnlyDatabase::Activity>& activity);

    // {"devices":[{"device":..., "name":... (--name, or null),
    // "channels":[{"channel":0,"connected":..,"since":..,
    // "last_message":..,"messages_per_second":..,"invalid_last_hour":..},...],
    // "invalid_last_hour":...}]} with the time of the answer.
    std::string Json(Clock::time_point now) const;
    bool Knows(const std::string& device) const;

    // Per device (at most kMetricDevices, the most lately seen) the Prometheus gauges of its
    // latest valid readings (raw, and scaled with their unit), count and clock offset, and when it
    // was last seen; the series left out are counted.
    static constexpr std::size_t kMetricDevices = 10000;
    std::string Prometheus() const;

  private:
    // Counts per whole second or minute in a ring; slots older than the window are zero.
    template <int N>
    struct Ring {
        std::array<std::uint32_t, N> counts{};
        std::int64_t newest = 0;  // the time unit of the newest slot
        void Add(std::int64_t unit, std::uint32_t count);
        std::uint64_t Sum(std::int64_t now, std::int64_t from, std::int64_t to) const;
    };
    struct Channel {
        std::set<std::string> peers;  // open connections
        std::string since;            // of the oldest open connection, or of the last close
        // The same by the steady clock, when it happened in this run: "since" is shown as that
        // long before the answer's time, so a jump of the wall clock does not move it.
        std::optional<std::chrono::steady_clock::time_point> sinceSteady;
        std::string lastMessage;
        std::uint64_t stored = 0;
        Ring<kRateSeconds + 2> perSecond;
        Ring<61> invalidPerMinute;
        std::int64_t followedRecent = 0;  // rows in the shared database's last kRateSeconds
        std::string followedNewest;
    };
    struct Reading {
        std::int64_t raw = 0;
        std::optional<double> scaled;
        std::string unit;
    };
    struct Device {
        std::array<Channel, 4> channels;          // 0..2, and 3 for rows without a channel
        std::map<std::string, Reading> readings;  // by label: Potentiometer, Thermometer
        std::optional<std::int64_t> count;
        // The device's clock lies between its whole second and the next: the middle of that
        // band minus the receive time (the band is 1 s wide).
        std::optional<double> clockOffset;
        double lastSeen = 0;  // Unix seconds of its newest row
    };
    static int Slot(std::optional<int> channel);
    Device& DeviceNamed(std::string_view name);  // under the mutex

    DeviceNames names_;
    bool following_ = false;
    mutable std::mutex mutex_;
    std::map<std::string, Device> devices_;
    // The same devices by a hash of their names, for the rows stored (under the mutex): the
    // ordered map's lookup among thousands of names was most of the board's time per row.
    std::unordered_map<std::string, Device*> byName_;
    std::string key_;
    ReceivedAtReader receivedAt_;  // of the rows stored, under the mutex
};

}  // namespace quorvel::server::web
