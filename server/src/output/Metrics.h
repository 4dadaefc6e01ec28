// Counters of the running server for /metrics: plain atomics that the event loop
// increments and the web view's threads read.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::server {

struct RowView;

// Why a connection ended.
enum class CloseCause {
    kPeerClosed,
    kPeerReset,
    kTimedOut,  // no keepalive answer
    kReadError,
    kFramingError,
    kUnknownGreeting,
    kServerStopping,
    kGreetingTimeout,  // no greeting within --greeting-timeout
    kRefused,          // outside the allow-list
    kOverLimit,        // closed at once: a connection limit reached, or out of descriptors
    kProxyHeader,      // a bad PROXY header
    kCount
};
const char* CauseName(CloseCause cause);

struct Metrics {
    using Counter = std::atomic<std::uint64_t>;
    using Gauge = std::atomic<std::int64_t>;
    // Channels 0..2, and slot 3 for a connection that has not greeted yet.
    static constexpr int kChannelSlots = 4;
    static constexpr int kNoChannel = 3;
    static constexpr int kKinds = 8;
    static const std::array<const char*, kKinds> kKindNames;
    // Upper bounds of the batch duration histogram, in seconds.
    static constexpr std::array<double, 8> kBatchBuckets{0.0005, 0.001, 0.0025, 0.005,
                                                         0.01,   0.025, 0.1,    1.0};

    static int Slot(const std::optional<int>& channel);
    static int KindIndex(std::string_view kind);  // kKinds for an unknown kind

    std::array<Gauge, kChannelSlots> connectionsOpen{};
    std::array<std::array<Counter, kKinds>, kChannelSlots> stored{};
    std::array<Counter, kChannelSlots> invalid{};
    std::array<Counter, static_cast<int>(CloseCause::kCount)> closed{};
    Counter batches{0};
    Counter batchRows{0};
    Counter batchMicroseconds{0};
    std::array<Counter, kBatchBuckets.size()> batchBuckets{};  // not cumulative
    Gauge httpConnections{0};
    Counter httpRequests{0};
    Counter httpRefused{0};
    Gauge subscribers{0};
    Counter subscribersDropped{0};
    // MQTT (--mqtt): messages handed to the broker's connection, and updates replaced by newer
    // ones before the broker took them (slow or gone).
    Counter mqttPublished{0};
    Counter mqttDropped{0};

    void CountStored(const RowView& row);
    void CountClosed(CloseCause cause);
    void ObserveBatch(std::size_t rows, std::chrono::microseconds took);
};

// The Prometheus text form (version 0.0.4) of every counter.
std::string FormatPrometheus(const Metrics& metrics);

}  // namespace quorvel::server
