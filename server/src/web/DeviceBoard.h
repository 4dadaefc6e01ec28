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
#include <vector>

#include "store/MessageStore.h"
#include "web/MessageQuery.h"

namespace quorvel::server::web {

class DeviceBoard {
  public:
    using Clock = std::chrono::system_clock;
    static constexpr int kRateSeconds = 10;  // messages per second over this window

    void Opened(const MessageRow& greeting);
    void Closed(const std::string& peer, const std::string& device, std::optional<int> channel,
                Clock::time_point now);
    void Stored(const std::vector<MessageRow>& rows, Clock::time_point now);
    // What the database held before this run: last messages and recent invalid ones.
    void Seed(const std::vector<ReadOnlyDatabase::LastSeen>& last,
              const std::vector<ReadOnlyDatabase::InvalidCount>& invalid, Clock::time_point now);

    // {"devices":[{"device":..., "channels":[{"channel":0,"connected":..,"since":..,
    // "last_message":..,"messages_per_second":..,"invalid_last_hour":..},...],
    // "invalid_last_hour":...}]} with the time of the answer.
    std::string Json(Clock::time_point now) const;
    bool Knows(const std::string& device) const;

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
        std::string lastMessage;
        std::uint64_t stored = 0;
        Ring<kRateSeconds + 2> perSecond;
        Ring<61> invalidPerMinute;
    };
    struct Device {
        std::array<Channel, 4> channels;  // 0..2, and 3 for rows without a channel
    };
    static int Slot(std::optional<int> channel);

    mutable std::mutex mutex_;
    std::map<std::string, Device> devices_;
};

}  // namespace quorvel::server::web
