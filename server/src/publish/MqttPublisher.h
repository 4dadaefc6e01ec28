// Publishes what the server stores to an MQTT broker (Debian's libmosquitto) on a thread of its
// own: the latest state of every device, retained, at most once per interval and topic, with
// Home Assistant discovery. The server's threads only update a table under a short lock, so a
// broker that is slow, gone or silent never holds them; a value replaced before it could be
// sent is counted as dropped.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/Calibration.h"
#include "common/DeviceNames.h"
#include "ingest/Server.h"
#include "output/Metrics.h"
#include "publish/MqttTopics.h"
#include "publish/MqttUrl.h"

struct mosquitto;

namespace quorvel::server::publish {

struct PublisherConfig {
    MqttTarget target;
    std::string caFile;           // mqtts: the CA that signed the broker's certificate; empty:
                                  // the system's
    std::string discoveryPrefix;  // empty: no Home Assistant discovery
    std::chrono::milliseconds interval{1000};  // per state topic
    DeviceNames names;
    Calibrations calibrations;
    // Whether connections are told (OnOpened, OnClosed): only then is PREFIX/DEVICE/status
    // published. The reader processes keep their connections to themselves.
    bool connectionEvents = true;
    std::size_t maxDevices = 10000;  // devices beyond are not published (and counted as dropped)
    Metrics* metrics = nullptr;
    std::chrono::milliseconds firstRetry{1000};
    std::chrono::milliseconds longestRetry{30000};
    std::chrono::milliseconds connectTimeout{10000};  // a broker that does not answer
};

class MqttPublisher final : public ServerObserver {
  public:
    explicit MqttPublisher(PublisherConfig config);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Starts the thread, which connects (and reconnects) by itself: a broker that cannot be
    // reached is logged, never an error.
    void Start();
    // Sends what is pending and the server's offline status, within about a second, and ends
    // the thread.
    void Stop();

    void OnOpened(const MessageRow& greeting) override;
    void OnClosed(const std::string& peer, const std::string& device,
                  std::optional<int> channel) override;
    // Also for the reader processes' rows, which come on the writer thread.
    void OnStored(const std::vector<RowView>& rows) override;

    std::uint64_t Dropped() const { return dropped_.load(); }

  private:
    using Clock = std::chrono::steady_clock;
    // One state topic: its latest value, whether it waits to be sent, and when it may go.
    struct Slot {
        bool has = false;
        bool pending = false;
        Clock::time_point dueAt{};  // the earliest time it may be sent again
        ReadingState reading;       // readings; count and clock use raw (and receivedAt)
    };
    struct Device {
        std::string level;
        std::string name;
        std::array<int, 3> open{};  // connections open per channel
        bool statusPending = false;
        bool announced = false;        // discovery sent since the last connect
        std::array<Slot, 2> readings;  // ReadingLabels()
        Slot count;
        Slot clock;
    };

    void Run();
    bool Connect();
    void Publish(const std::string& topic, const std::string& payload);
    // Sends what is due (everything with force), or all retained state after a reconnect.
    void PublishDue(bool force);
    Device* Find(const std::string& device);  // under the lock; null past maxDevices
    void Update(Slot& slot, Clock::time_point now, bool everyChange);
    static void OnConnect(mosquitto* client, void* self, int rc);
    static void OnDisconnect(mosquitto* client, void* self, int rc);

    const PublisherConfig config_;
    const std::string serverStatus_;  // PREFIX/server/status

    std::mutex mutex_;
    std::condition_variable wake_;
    std::unordered_map<std::string, Device> devices_;
    // Devices in the order seen, with their entries (which stay where they are in the map).
    std::vector<std::pair<std::string, Device*>> order_;
    bool stopping_ = false;
    bool overflowLogged_ = false;
    std::atomic<std::uint64_t> dropped_{0};

    // The thread's own.
    mosquitto* client_ = nullptr;
    bool connected_ = false;
    bool connecting_ = false;
    bool everConnected_ = false;
    bool republish_ = false;
    std::string lastFault_;
    std::uint64_t droppedLogged_ = 0;
    std::thread thread_;
};

}  // namespace quorvel::server::publish
