/*
 * Keeps an MQTT broker supplied with the latest values and the online state of the devices, over
 * one connection that a thread of its own makes, drives and remakes. The server's threads call
 * OnOpened, OnClosed and OnStored, which only change the device table under mutex_ and mark what
 * is pending. The thread in Run connects, runs mosquitto_loop and after each turn has PublishDue
 * collect what is due and send it. The library's callbacks run inside that loop, so they and Run
 * share the connection state without the lock. Start must come before Stop, which joins the thread
 * before it frees the client.
 */
#include "publish/MqttPublisher.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/Log.h"

namespace quorvel::server::publish {

namespace {

// A broker that hears nothing for one and a half times this, 45 s, treats the client as gone and
// sends the will set in Start.
constexpr int kKeepaliveSeconds = 30;
// How often the thread looks for values that are due.
constexpr int kTickMilliseconds = 50;
// At the stop: how long what is pending, and the offline status, may take to be sent.
constexpr auto kStopBudget = std::chrono::seconds(1);

// The static local makes the library's setup run once, even when several publishers are
// constructed at the same time.
void InitLibrary() {
    static const int kInit = mosquitto_lib_init();
    (void)kInit;
}

// What went wrong; errno may have been reset by the time a callback runs.
std::string Fault(int rc) {
    // For MOSQ_ERR_ERRNO the reason is in errno, so nothing that may change errno can stand
    // between the failed call and this one.
    if (rc == MOSQ_ERR_ERRNO) return errno != 0 ? std::strerror(errno) : "the connection failed";
    return mosquitto_strerror(rc);
}

// One decimal, cut and not rounded, and left out when it is zero: 1500 ms is 15 tenths and gives
// "1.5 s", 2000 ms gives "2 s", 250 ms gives "0.2 s".
std::string Seconds(std::chrono::milliseconds delay) {
    const auto tenths = delay.count() / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") +
           " s";
}

// A device is online while each of its three channels has at least one open connection: {1, 2, 1}
// is online, {3, 0, 1} is not.
bool Online(const std::array<int, 3>& open) { return open[0] > 0 && open[1] > 0 && open[2] > 0; }

}  // namespace

// The status topic is built from config_, as the parameter has been moved from by then; config_
// must therefore stay declared before serverStatus_.
MqttPublisher::MqttPublisher(PublisherConfig config)
    : config_(std::move(config)), serverStatus_(config_.target.prefix + "/server/status") {
    InitLibrary();
}

MqttPublisher::~MqttPublisher() { Stop(); }

void MqttPublisher::Start() {
    // Without an id the library makes one up, which needs the clean session. The last argument
    // comes back to the callbacks as self. When this or the CA file fails, the exception leaves no
    // thread running, and Stop frees a client that was made.
    client_ = mosquitto_new(nullptr, true, this);
    if (!client_) throw std::runtime_error("cannot make an MQTT client: " + Fault(MOSQ_ERR_ERRNO));
    mosquitto_connect_callback_set(client_, &MqttPublisher::OnConnect);
    mosquitto_disconnect_callback_set(client_, &MqttPublisher::OnDisconnect);
    // A server that dies shows offline.
    mosquitto_will_set(client_, serverStatus_.c_str(), 7, "offline", 1, true);
    const MqttTarget& target = config_.target;
    // Without a user name no credentials are sent, even if the target has a password.
    if (!target.user.empty()) {
        mosquitto_username_pw_set(client_, target.user.c_str(),
                                  target.password ? target.password->c_str() : nullptr);
    }
    if (target.tls) {
        if (!config_.caFile.empty()) {
            const int rc = mosquitto_tls_set(client_, config_.caFile.c_str(), nullptr, nullptr,
                                             nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                throw std::runtime_error("cannot use the CA file " + config_.caFile + ": " +
                                         Fault(rc));
            }
        } else {
            // With TLS but no CA file of its own, the broker's certificate is checked against the
            // system's store.
            mosquitto_int_option(client_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        }
    }
    // Started last: from here on the thread uses client_ without a lock, so callbacks, will,
    // credentials and TLS have to be set by now.
    thread_ = std::thread([this] { Run(); });
}

void MqttPublisher::Stop() {
    {
        // Set under the lock, so that the thread cannot check the flag, miss the notification and
        // then go to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Run may still be sending what is pending; the client can be destroyed only after it returns.
    // A second call, as from the destructor, finds neither a thread to join nor a client.
    if (thread_.joinable()) thread_.join();
    if (client_) {
        mosquitto_destroy(client_);
        client_ = nullptr;
        const std::uint64_t dropped = dropped_.load();
        if (dropped > 0) {
            LogLine("MQTT: " + std::to_string(dropped) +
                    " updates were replaced by newer ones before the broker took them");
        }
    }
}

// Finds the device or adds it; null once the table is full. The caller must hold mutex_. With
// maxDevices at 2, the third device is refused and counted as dropped at every call, while the
// first two go on; the log tells of it once.
MqttPublisher::Device* MqttPublisher::Find(const std::string& device) {
    const auto found = devices_.find(device);
    if (found != devices_.end()) return &found->second;
    if (devices_.size() >= config_.maxDevices) {
        ++dropped_;
        if (config_.metrics) ++config_.metrics->mqttDropped;
        if (!overflowLogged_) {
            overflowLogged_ = true;
            LogLine("MQTT: " + std::to_string(config_.maxDevices) +
                    " devices are published already; " + device + " and later ones are not");
        }
        return nullptr;
    }
    Device& added = devices_[device];
    added.name = config_.names.NameOf(device);
    added.level = DeviceLevel(device, added.name);
    added.statusPending = config_.connectionEvents;
    // order_ keeps a pointer into devices_, which holds only while devices_ leaves its elements in
    // place as it grows.
    order_.emplace_back(device, &added);
    return &added;
}

// Marks the slot as holding a value to send and counts a waiting one that is lost. Replacing
// within the interval is normal: with a 10 s interval and a reading sent at 0 s, those of 3 s and
// 7 s share the slot due at 10 s, and nothing is counted. Only a value still waiting after 20 s
// counts as dropped. With everyChange each replaced value counts.
void MqttPublisher::Update(Slot& slot, Clock::time_point now, bool everyChange) {
    // A value still waiting that should have gone by now: the broker is slow or gone.
    if (slot.pending && (everyChange || now > slot.dueAt + config_.interval)) {
        ++dropped_;
        if (config_.metrics) ++config_.metrics->mqttDropped;
    }
    slot.has = true;
    slot.pending = true;
}

void MqttPublisher::OnOpened(const MessageRow& greeting) {
    // The channel indexes the three counters in open, so anything outside 0 to 2 is left out here
    // and in OnClosed.
    if (!greeting.channel || *greeting.channel < 0 || *greeting.channel > 2) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Device* device = Find(greeting.device);
        if (!device) return;
        const bool was = Online(device->open);
        // Counted, not flagged: if a channel's new connection opens before the old one closes, it
        // goes 1, 2, 1 and the device stays online throughout.
        ++device->open[*greeting.channel];
        if (Online(device->open) != was) device->statusPending = true;
    }
}

void MqttPublisher::OnClosed(const std::string&, const std::string& device,
                             std::optional<int> channel) {
    if (!channel || *channel < 0 || *channel > 2) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = devices_.find(device);
    // A close never adds a device to the table.
    if (found == devices_.end()) return;
    Device& state = found->second;
    const bool was = Online(state.open);
    // Held at zero, so that a close without a counted open cannot make a later open count for
    // nothing.
    if (state.open[*channel] > 0) --state.open[*channel];
    if (Online(state.open) != was) state.statusPending = true;
}

void MqttPublisher::OnStored(const std::vector<RowView>& rows) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const RowView& row : rows) {
        if (!row.valid || !row.value) continue;
        Slot* slot = nullptr;
        bool everyChange = false;
        if (row.kind == "reading" && row.label) {
            const auto& labels = ReadingLabels();
            for (std::size_t i = 0; i < labels.size(); ++i) {
                if (labels[i] != *row.label) continue;
                // Looked up only once the label has matched, so a reading with an unlisted label
                // takes no place in the table.
                Device* device = Find(std::string(row.device));
                if (device) slot = &device->readings[i];
            }
        } else if (row.kind == "count") {
            if (Device* device = Find(std::string(row.device))) slot = &device->count;
            // Counts have no interval to wait out, so each one replaced before it was sent is a
            // lost update.
            everyChange = true;
        } else if (row.kind == "time") {
            if (Device* device = Find(std::string(row.device))) slot = &device->clock;
        }
        if (!slot) continue;
        Update(*slot, now, everyChange);
        slot->reading.raw = *row.value;
        slot->reading.scaled = row.scaled;
        slot->reading.unit = row.unit;
        slot->reading.receivedAt = row.receivedAt;
    }
}

// Sent at QoS 0 and retained, so a later subscriber gets the last value at once. Called on the
// publisher's thread only. A failed call is just not counted; the next connection sends the held
// values again.
void MqttPublisher::Publish(const std::string& topic, const std::string& payload) {
    const int rc = mosquitto_publish(client_, nullptr, topic.c_str(),
                                     static_cast<int>(payload.size()), payload.data(), 0, true);
    if (rc == MOSQ_ERR_SUCCESS && config_.metrics) ++config_.metrics->mqttPublished;
}

// Sends one round of what is due. With force, as at the stop, it neither waits for the last round
// to be written nor for the slots' due times.
void MqttPublisher::PublishDue(bool force) {
    // The round before is still being written: the values wait here, the latest replacing.
    if (!force && mosquitto_want_write(client_)) return;
    // Taken under the lock, formatted after it: the server's threads wait for copies only.
    struct Due {
        enum Kind { kStatus, kReading, kCount, kClock } kind;
        const Device* device;  // stays: devices are never removed
        std::size_t label = 0;
        bool online = false;
        ReadingState state;
    };
    std::vector<Due> due;
    // The address is copied: order_ may grow (and move its strings) once the lock is let go.
    std::vector<std::pair<std::string, const Device*>> announce;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point now = Clock::now();
        for (const auto& [address, entry] : order_) {
            Device& device = *entry;
            // After each new connection everything held is sent again, since the broker may have
            // lost its retained messages or missed updates.
            if (republish_) {
                device.announced = false;
                device.statusPending = config_.connectionEvents;
                for (Slot* slot :
                     {&device.readings[0], &device.readings[1], &device.count, &device.clock}) {
                    if (slot->has) {
                        slot->pending = true;
                        slot->dueAt = now;
                    }
                }
            }
            if (!device.announced && !config_.discoveryPrefix.empty()) {
                announce.emplace_back(address, &device);
            }
            device.announced = true;
            if (device.statusPending) {
                // The state is taken now, not when it changed: a device that went offline and back
                // between two rounds gets one "online".
                due.push_back({Due::kStatus, &device, 0, Online(device.open), {}});
                device.statusPending = false;
            }
            for (std::size_t i = 0; i < device.readings.size(); ++i) {
                Slot& slot = device.readings[i];
                if (!slot.pending || (!force && now < slot.dueAt)) continue;
                due.push_back({Due::kReading, &device, i, false, slot.reading});
                slot.pending = false;
                // The interval runs from this sending, so a value that comes after a long silence
                // goes out in the next round.
                slot.dueAt = now + config_.interval;
            }
            if (device.count.pending) {
                due.push_back({Due::kCount, &device, 0, false, device.count.reading});
                device.count.pending = false;
            }
            Slot& clock = device.clock;
            if (clock.pending && (force || now >= clock.dueAt)) {
                due.push_back({Due::kClock, &device, 0, false, clock.reading});
                clock.pending = false;
                clock.dueAt = now + config_.interval;
            }
        }
        republish_ = false;
    }
    if (announce.empty() && due.empty()) return;
    // The round leaves in as few segments as fit, not one per message: the broker, on this
    // machine or not, then wakes once per round.
    const int fd = mosquitto_socket(client_);
    const int on = 1;
    const int off = 0;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    // A device's level and name never change once it is in the table.
    const std::string& prefix = config_.target.prefix;
    for (const auto& [address, device] : announce) {
        DiscoveryInput input;
        input.discoveryPrefix = config_.discoveryPrefix;
        input.prefix = prefix;
        input.level = device->level;
        input.device = address;
        input.name = device->name;
        // Without connection events no device status can be relied on, so availability then
        // follows the server's own status.
        input.availabilityTopic =
            config_.connectionEvents ? prefix + "/" + device->level + "/status" : serverStatus_;
        for (const Message& message : DiscoveryMessages(input, config_.calibrations)) {
            Publish(message.topic, message.payload);
        }
    }
    const auto& labels = ReadingLabels();
    std::string topic;
    for (const Due& item : due) {
        topic = prefix + "/" + item.device->level + "/";
        switch (item.kind) {
            case Due::kStatus:
                Publish(topic + "status", item.online ? "online" : "offline");
                break;
            case Due::kReading:
                topic += labels[item.label];
                Publish(topic, ReadingPayload(item.state));
                Publish(topic + "/json", ReadingJson(item.state));
                break;
            case Due::kCount:
                Publish(topic + "count", std::to_string(item.state.raw));
                break;
            case Due::kClock: {
                const std::string offset =
                    ClockOffsetPayload(item.state.raw, item.state.receivedAt);
                if (!offset.empty()) Publish(topic + "clock_offset", offset);
                break;
            }
        }
    }
    // Lifting the cork sends the last, partly filled segment at once.
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

// Runs inside mosquitto_loop. A refusal only leaves its reason in lastFault_, which Run takes as
// the failure of this attempt.
void MqttPublisher::OnConnect(mosquitto*, void* self, int rc) {
    auto* publisher = static_cast<MqttPublisher*>(self);
    if (rc != 0) {
        publisher->lastFault_ = mosquitto_connack_string(rc);
        return;
    }
    publisher->connected_ = true;
    publisher->connecting_ = false;
    publisher->republish_ = true;
    const std::uint64_t dropped = publisher->dropped_.load();
    std::string line = std::string(publisher->everConnected_ ? "connected again" : "connected") +
                       " to the MQTT broker " + publisher->config_.target.Describe();
    // Only what was dropped since the last such line is told: 12 in all with 5 told before gives
    // 7.
    if (dropped > publisher->droppedLogged_) {
        line += "; " + std::to_string(dropped - publisher->droppedLogged_) +
                " updates were replaced by newer ones meanwhile";
        publisher->droppedLogged_ = dropped;
    }
    LogLine(line);
    publisher->everConnected_ = true;
    publisher->lastFault_.clear();
    // Replaces the retained "offline" that a will or an earlier stop has left on the topic.
    publisher->Publish(publisher->serverStatus_, "online");
}

void MqttPublisher::OnDisconnect(mosquitto*, void* self, int rc) {
    auto* publisher = static_cast<MqttPublisher*>(self);
    if (publisher->connected_ && rc != 0) {
        LogLine("lost the connection to the MQTT broker " + publisher->config_.target.Describe() +
                ": " + Fault(rc) + "; reconnecting");
    }
    // Keeps the first reason: a refusal noted by OnConnect says more than the disconnect that
    // follows it.
    if (publisher->lastFault_.empty() && rc != 0) publisher->lastFault_ = Fault(rc);
    publisher->connected_ = false;
}

void MqttPublisher::Run() {
    const MqttTarget& target = config_.target;
    auto backoff = config_.firstRetry;
    auto nextTry = Clock::now();
    auto connectBy = Clock::time_point::max();
    // Logs the wait, then doubles it for the next time: with a first retry of 1 s and a longest of
    // 5 s the waits are 1, 2, 4, 5, 5 s.
    const auto failed = [&](const std::string& why) {
        connecting_ = false;
        connected_ = false;
        LogLine("cannot connect to the MQTT broker " + target.Describe() + ": " + why +
                "; trying again in " + Seconds(backoff));
        nextTry = Clock::now() + backoff;
        backoff = std::min(backoff * 2, config_.longestRetry);
    };
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stopping_) break;
            // Only an idle thread sleeps here; with a connection open or being made,
            // mosquitto_loop does the waiting.
            if (!connected_ && !connecting_) {
                wake_.wait_until(
                    lock,
                    std::min(nextTry, Clock::now() + std::chrono::milliseconds(kTickMilliseconds)));
                if (stopping_) break;
            }
        }
        const auto now = Clock::now();
        if (!connected_ && !connecting_ && now >= nextTry) {
            // A reason left from an earlier attempt would make this one count as failed after its
            // first loop.
            lastFault_.clear();
            const int rc = mosquitto_connect_async(client_, target.host.c_str(), target.port,
                                                   kKeepaliveSeconds);
            if (rc != MOSQ_ERR_SUCCESS) {
                failed(Fault(rc));
                continue;
            }
            // The call returns before the broker has answered; the attempt stays open until
            // OnConnect accepts it, a fault comes or connectBy passes.
            connecting_ = true;
            connectBy = now + config_.connectTimeout;
        }
        if (!connected_ && !connecting_) continue;
        const bool wasConnected = connected_;
        // Cleared so that Fault does not report an error from before this loop.
        errno = 0;
        const int rc = mosquitto_loop(client_, kTickMilliseconds, 1);
        if (connecting_ && !connected_) {
            if (rc != MOSQ_ERR_SUCCESS || !lastFault_.empty()) {
                failed(lastFault_.empty() ? Fault(rc) : lastFault_);
                mosquitto_disconnect(client_);
            } else if (Clock::now() > connectBy) {
                mosquitto_disconnect(client_);
                failed("no answer within " + Seconds(config_.connectTimeout));
            }
            continue;
        }
        if (wasConnected && (!connected_ || rc != MOSQ_ERR_SUCCESS)) {
            // If OnDisconnect has run, it has logged the loss and cleared connected_; this covers
            // a loop that fails without it.
            if (connected_) {
                LogLine("lost the connection to the MQTT broker " + target.Describe() + ": " +
                        Fault(rc) + "; reconnecting");
            }
            connected_ = false;
            backoff = config_.firstRetry;
            nextTry = Clock::now() + backoff;
            continue;
        }
        if (connected_) {
            if (backoff != config_.firstRetry) backoff = config_.firstRetry;
            PublishDue(false);
        }
    }
    if (connected_) {
        PublishDue(true);
        // Said outright, because the broker discards the will on a regular disconnect.
        Publish(serverStatus_, "offline");
        const auto until = Clock::now() + kStopBudget;
        while (connected_ && mosquitto_want_write(client_) && Clock::now() < until) {
            if (mosquitto_loop(client_, kTickMilliseconds, 1) != MOSQ_ERR_SUCCESS) break;
        }
        mosquitto_disconnect(client_);
        // One more turn of the loop, to let the disconnect be written and its callback run.
        mosquitto_loop(client_, kTickMilliseconds, 1);
    }
}

}  // namespace quorvel::server::publish
