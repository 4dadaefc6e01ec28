#include "web/EventHub.h"

#include <algorithm>
#include <map>

#include "web/RowJson.h"
#include "wire/Escape.h"

namespace quorvel::server::web {

Subscriber::Wait Subscriber::Take(std::vector<std::shared_ptr<const std::string>>& out,
                                  std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = true;
    ready_.wait_for(lock, limit, [this] { return ended_ || !queue_.empty(); });
    waiting_ = false;
    if (ended_) return Wait::kEnd;
    if (queue_.empty()) return Wait::kIdle;
    out.assign(queue_.begin(), queue_.end());
    queue_.clear();
    bytes_ = 0;
    return Wait::kEvents;
}

bool Subscriber::Push(const std::shared_ptr<const std::string>& event, std::size_t maxBytes) {
    bool kept = true;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return true;
        if (bytes_ + event->size() > maxBytes) {
            ended_ = true;
            kept = false;
            queue_.clear();
            bytes_ = 0;
        } else {
            queue_.push_back(event);
            bytes_ += event->size();
        }
        // A reader that is still writing or pausing takes the queue when it comes back;
        // only one that waits needs waking, or one that pauses with much to send.
        wake = waiting_ || !kept || (pausing_ && bytes_ >= kBusyBytes);
    }
    if (wake) ready_.notify_one();
    return kept;
}

void Subscriber::Pause(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    pausing_ = true;
    ready_.wait_for(lock, limit, [this] { return ended_ || bytes_ >= kBusyBytes; });
    pausing_ = false;
}

void Subscriber::End() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        queue_.clear();
    }
    ready_.notify_all();
}

std::shared_ptr<Subscriber> EventHub::Subscribe(std::optional<std::string> device) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || subscribers_.size() >= maxSubscribers_) return nullptr;
    auto subscriber = std::make_shared<Subscriber>(std::move(device));
    subscribers_.push_back(subscriber);
    metrics_.subscribers.fetch_add(1, std::memory_order_relaxed);
    return subscriber;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
    subscriber->End();
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find(subscribers_.begin(), subscribers_.end(), subscriber);
    if (it == subscribers_.end()) return;
    subscribers_.erase(it);
    metrics_.subscribers.fetch_sub(1, std::memory_order_relaxed);
}

void EventHub::Publish(const std::vector<RowView>& rows) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (subscribers_.empty() || rows.empty()) return;
    bool everyDevice = false;
    std::map<std::string, std::vector<const RowView*>, std::less<>> byDevice;
    for (const auto& subscriber : subscribers_) {
        if (subscriber->Device()) {
            byDevice.emplace(*subscriber->Device(), std::vector<const RowView*>());
        } else {
            everyDevice = true;
        }
    }
    for (const RowView& row : rows) {
        auto it = byDevice.find(row.device);
        if (it == byDevice.end()) {
            if (!everyDevice) continue;
            it = byDevice.emplace(std::string(row.device), std::vector<const RowView*>()).first;
        }
        it->second.push_back(&row);
    }
    // Each event is formatted once and shared by every subscriber that wants it.
    std::map<std::string, std::shared_ptr<const std::string>> events;
    for (const auto& [device, mine] : byDevice) {
        if (!mine.empty()) {
            events.emplace(device, std::make_shared<std::string>(RowsEvent(device, mine)));
        }
    }
    for (const auto& subscriber : subscribers_) {
        bool kept = true;
        if (subscriber->Device()) {
            const auto it = events.find(*subscriber->Device());
            if (it != events.end()) kept = subscriber->Push(it->second, maxQueuedBytes_);
        } else {
            for (const auto& entry : events) {
                kept = kept && subscriber->Push(entry.second, maxQueuedBytes_);
            }
        }
        if (!kept) metrics_.subscribersDropped.fetch_add(1, std::memory_order_relaxed);
    }
}

void EventHub::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    for (const auto& subscriber : subscribers_) subscriber->End();
}

std::string RowsEvent(const std::string& device, const std::vector<const RowView*>& rows) {
    std::string out = "event: rows\ndata: {\"device\":";
    AppendJsonString(out, device);
    out += ",\"columns\":" + std::string(kEventColumns) + ",\"rows\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RowView& row = *rows[i];
        out += i ? ",[" : "[";
        AppendJsonString(out, row.receivedAt);
        out += ',';
        out += row.channel ? std::to_string(*row.channel) : "null";
        out += ',';
        AppendJsonString(out, row.kind);
        out += ',';
        if (row.label) {
            AppendJsonString(out, *row.label);
        } else {
            out += "null";
        }
        out += ',';
        out += row.value ? std::to_string(*row.value) : "null";
        if (row.valid && !row.scaled) {
            out += ",true]";
            continue;
        }
        if (row.valid) {
            out += ",true,null,null,";
            AppendScaled(out, row.scaled);
            out += ',';
            AppendUnit(out, row.unit);
            out += ']';
            continue;
        }
        out += ",false,";
        AppendJsonString(out, EscapeBytes(row.raw));
        out += ',';
        AppendJsonString(out, row.fault.value_or(""));
        out += ']';
    }
    out += "]}\n\n";
    return out;
}

}  // namespace quorvel::server::web
