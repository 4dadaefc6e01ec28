// Live events for the pages (Server-Sent Events): the event loop publishes each committed
// batch, formatted once per device, into a bounded queue of every subscriber. A subscriber
// whose queue overflows (it stopped reading) is dropped, never buffered without end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/RowView.h"
#include "output/Metrics.h"

namespace quorvel::server::web {

class EventHub;

class Subscriber {
  public:
    enum class Wait { kEvents, kIdle, kEnd };
    explicit Subscriber(std::optional<std::string> device) : device_(std::move(device)) {}
    // Waits up to limit for events and moves them into out; kEnd once dropped or stopped.
    Wait Take(std::vector<std::shared_ptr<const std::string>>& out,
              std::chrono::milliseconds limit);
    // Waits up to limit, or less once much is queued or the subscriber has ended.
    void Pause(std::chrono::milliseconds limit);
    const std::optional<std::string>& Device() const { return device_; }

    // Queued bytes that end a pause at once.
    static constexpr std::size_t kBusyBytes = 64 << 10;

  private:
    friend class EventHub;
    // False when the queue is full: the subscriber is then dropped.
    bool Push(const std::shared_ptr<const std::string>& event, std::size_t maxBytes);
    void End();

    std::optional<std::string> device_;  // nothing: every device
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t bytes_ = 0;
    bool ended_ = false;
    bool waiting_ = false;  // the reader waits in Take
    bool pausing_ = false;  // the reader waits in Pause
};

class EventHub {
  public:
    EventHub(std::size_t maxSubscribers, std::size_t maxQueuedBytes, Metrics& metrics)
        : maxSubscribers_(maxSubscribers), maxQueuedBytes_(maxQueuedBytes), metrics_(metrics) {}

    // A new subscriber, or nothing when there are already maxSubscribers.
    std::shared_ptr<Subscriber> Subscribe(std::optional<std::string> device);
    void Unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
    // Called on the event loop with the rows just committed; never blocks on a reader.
    void Publish(const std::vector<RowView>& rows);
    // Ends every subscriber; later ones are refused.
    void Stop();

  private:
    const std::size_t maxSubscribers_;
    const std::size_t maxQueuedBytes_;
    Metrics& metrics_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Subscriber>> subscribers_;
    bool stopped_ = false;
};

// The columns of an event's rows. Each row is an array in this order; raw (escaped, as
// the log shows it) and fault follow only for an invalid row, scaled and unit (after a null
// raw and fault) only for a calibrated reading, which keeps the stream small.
constexpr const char* kEventColumns =
    R"(["received_at","channel","kind","label","value","valid","raw","fault","scaled","unit"])";

// One SSE event with rows of one device:
// "event: rows\ndata: {"device":D,"columns":[...],"rows":[[...],...]}\n\n".
std::string RowsEvent(const std::string& device, const std::vector<const RowView*>& rows);

}  // namespace quorvel::server::web
