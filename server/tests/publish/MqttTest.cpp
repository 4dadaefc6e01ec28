// quorvel-server --mqtt against Debian's real mosquitto, started once for the file on loopback
// ports, with the real Quorvel on the simulated board and scripted peers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/MosquittoRun.h"
#include "support/ServerRun.h"

namespace quorvel::server {
namespace {

using namespace std::chrono_literals;
using testing::CountOf;
using testing::MosquittoRun;
using testing::Peer;
using testing::ServerRun;
using testing::Subscriber;
using testing::WaitUntil;

const char* kThermometer = "Thermometer=°C:0.322581:-50";

class MqttTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        brokerDir_ = new testsupport::TempDir();
        broker_ = new MosquittoRun(*brokerDir_);
    }
    static void TearDownTestSuite() {
        delete broker_;
        delete brokerDir_;
    }
    static std::string Url(const std::string& prefix, int port = 0) {
        return "mqtt://127.0.0.1:" + std::to_string(port ? port : broker_->PlainPort()) + "/" +
               prefix;
    }

    static testsupport::TempDir* brokerDir_;
    static MosquittoRun* broker_;
    testsupport::TempDir dir_;
};

testsupport::TempDir* MqttTest::brokerDir_ = nullptr;
MosquittoRun* MqttTest::broker_ = nullptr;

// The simulated Pi's thermometer arrives in °C at the interval, the discovery messages describe
// it, and its status goes offline when the client is killed.
TEST_F(MqttTest, TheSimulatedPiInDegreesAtTheIntervalWithDiscoveryAndAvailability) {
    Subscriber sub(broker_->PlainPort(), "#");
    ASSERT_TRUE(sub.Subscribed());
    ServerRun server(dir_, {"--mqtt", Url("pi"), "--mqtt-discovery", "ha-pi", "--calibrate",
                            kThermometer, "--name", "127.0.0.1=greenhouse", "--quiet"});
    testsupport::TempDir sim;
    testsupport::Process client(
        testsupport::ProgramCommand({"127.0.0.1", std::to_string(server.Port())}),
        testsupport::SimBoardEnvironment(sim.Path().string()));
    ASSERT_TRUE(WaitUntil([&] { return sub.Last("pi/greenhouse/status") == "online"; }))
        << server.Log();
    ASSERT_TRUE(WaitUntil([&] { return sub.On("pi/greenhouse/Thermometer").size() >= 4; }, 15s))
        << server.Log();
    const auto readings = sub.On("pi/greenhouse/Thermometer");
    for (std::size_t i = 1; i < readings.size(); ++i) {
        const auto gap = readings[i].at - readings[i - 1].at;
        // At most once a second; the client reads 5 times a second, so no gap is much longer.
        EXPECT_GE(gap, 900ms) << i;
        EXPECT_LE(gap, 1600ms) << i;
    }
    for (const auto& reading : readings) {
        const double celsius = std::stod(reading.payload);  // the simulated board: about 20 °C
        EXPECT_GT(celsius, -50.0) << reading.payload;
        EXPECT_LT(celsius, 125.0) << reading.payload;
    }
    const auto json = nlohmann::json::parse(sub.Last("pi/greenhouse/Thermometer/json"));
    EXPECT_EQ(json.at("unit"), "°C");
    EXPECT_TRUE(json.at("raw").is_number_integer());
    EXPECT_NEAR(json.at("scaled").get<double>(), json.at("raw").get<int>() * 0.322581 - 50, 1e-6);
    EXPECT_EQ(json.at("received_at").get<std::string>().size(), 27u);
    EXPECT_TRUE(sub.Last("pi/greenhouse/Potentiometer").find('.') == std::string::npos)
        << "raw counts where not calibrated";

    // Discovery: four sensors of one device, in Home Assistant's form.
    const std::vector<std::string> objects = {"potentiometer", "thermometer", "count",
                                              "clock_offset"};
    for (const std::string& object : objects) {
        const std::string topic = "ha-pi/sensor/quorvel_greenhouse/" + object + "/config";
        const auto on = sub.On(topic);
        ASSERT_FALSE(on.empty()) << topic;
        const auto config = nlohmann::json::parse(on.back().payload);
        for (const char* key : {"name", "unique_id", "state_topic", "availability_topic"}) {
            EXPECT_TRUE(config.at(key).is_string()) << object << " " << key;
        }
        EXPECT_EQ(config.at("unique_id"), "quorvel_greenhouse_" + object);
        EXPECT_EQ(config.at("availability_topic"), "pi/greenhouse/status");
        EXPECT_EQ(config.at("device").at("identifiers"),
                  nlohmann::json::array({"quorvel_greenhouse"}));
        EXPECT_EQ(config.at("device").at("model"), "Quorvel");
        EXPECT_TRUE(config.at("device").at("name").is_string());
    }
    const auto thermometer =
        nlohmann::json::parse(sub.Last("ha-pi/sensor/quorvel_greenhouse/thermometer/config"));
    EXPECT_EQ(thermometer.at("state_topic"), "pi/greenhouse/Thermometer");
    EXPECT_EQ(thermometer.at("unit_of_measurement"), "°C");
    EXPECT_EQ(thermometer.at("device_class"), "temperature");
    const auto potentiometer =
        nlohmann::json::parse(sub.Last("ha-pi/sensor/quorvel_greenhouse/potentiometer/config"));
    EXPECT_FALSE(potentiometer.contains("device_class"));
    EXPECT_FALSE(potentiometer.contains("unit_of_measurement"));
    EXPECT_EQ(nlohmann::json::parse(sub.Last("ha-pi/sensor/quorvel_greenhouse/clock_offset/config"))
                  .at("unit_of_measurement"),
              "s");
    EXPECT_EQ(sub.Last("pi/server/status"), "online");

    // The first time message comes 5 s after the greeting: the clock offset, in seconds.
    ASSERT_TRUE(WaitUntil([&] { return !sub.Last("pi/greenhouse/clock_offset").empty(); }, 10s));
    EXPECT_LT(std::abs(std::stod(sub.Last("pi/greenhouse/clock_offset"))), 5.0);

    client.Signal(SIGKILL);
    client.Wait(5s);
    EXPECT_TRUE(WaitUntil([&] { return sub.Last("pi/greenhouse/status") == "offline"; }))
        << server.Log();
    EXPECT_EQ(server.Stop(), 0) << server.Log();
    EXPECT_TRUE(WaitUntil([&] { return sub.Last("pi/server/status") == "offline"; }));
}

// A scripted device: three channels, then count n and readings every 20 ms.
struct ScriptedDevice {
    explicit ScriptedDevice(std::uint16_t port) : zero(port), one(port), two(port) {
        zero.SendMessages({"ZERO\n"});
        one.SendMessages({"ONE\n"});
        two.SendMessages({"TWO\n"});
    }
    void Send(int n) {
        zero.SendMessages({std::to_string(n)});
        two.SendMessages(
            {"Thermometer" + std::to_string(200 + n % 100), "Potentiometer" + std::to_string(n)});
    }
    Peer zero;
    Peer one;
    Peer two;
};

// The broker restarts mid-stream: the server reconnects and publishes fresh retained state,
// and every row is stored.
TEST_F(MqttTest, ABrokerRestartIsFollowedByAReconnectAndFreshRetainedState) {
    ServerRun server(dir_, {"--mqtt", Url("restart"), "--mqtt-interval", "0.2", "--quiet"});
    ScriptedDevice device(server.Port());
    int sent = 0;
    {
        Subscriber sub(broker_->PlainPort(), "restart/#");
        for (; sent < 25; ++sent) {
            device.Send(sent);
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(WaitUntil([&] { return sub.Last("restart/127_0_0_1/count") == "24"; }))
            << server.Log();
    }
    broker_->Stop();
    for (; sent < 75; ++sent) {  // while the broker is gone
        device.Send(sent);
        std::this_thread::sleep_for(20ms);
    }
    broker_->Start();
    ASSERT_TRUE(WaitUntil(
        [&] { return CountOf(server.Log(), "connected again to the MQTT broker") == 1; }, 15s))
        << server.Log();
    EXPECT_NE(server.Log().find("lost the connection to the MQTT broker"), std::string::npos);
    for (; sent < 100; ++sent) {
        device.Send(sent);
        std::this_thread::sleep_for(20ms);
    }
    // A subscriber that comes now gets the state retained since the restart (the broker kept
    // nothing across it).
    Subscriber late(broker_->PlainPort(), "#");
    ASSERT_TRUE(WaitUntil([&] { return late.Last("restart/127_0_0_1/count") == "99"; }))
        << server.Log();
    const auto counts = late.On("restart/127_0_0_1/count");
    EXPECT_TRUE(counts.front().retained);
    EXPECT_EQ(late.Last("restart/127_0_0_1/status"), "online");
    EXPECT_EQ(late.Last("restart/server/status"), "online");
    EXPECT_FALSE(late.On("homeassistant/sensor/quorvel_127_0_0_1/count/config").empty());
    ASSERT_TRUE(device.zero.WaitAcked() && device.two.WaitAcked());
    device.zero.Close();
    device.one.Close();
    device.two.Close();
    ASSERT_TRUE(WaitUntil([&] { return CountOf(server.Log(), "closed by peer") == 3; }));
    ASSERT_EQ(server.Stop(), 0) << server.Log();
    // 3 greetings, 100 counts, 200 readings.
    EXPECT_EQ(server.Rows().size(), 303u);
}

// Devices that come while a round is being published: every one is announced and published,
// and the server keeps running.
TEST_F(MqttTest, ManyDevicesComingWhilePublishing) {
    Subscriber sub(broker_->PlainPort(), "#");
    ServerRun server(dir_, {"--mqtt", Url("many"), "--mqtt-discovery", "ha-many", "--mqtt-interval",
                            "0.05", "--quiet"});
    constexpr int kDevices = 600;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < kDevices; ++i) {
        const std::string from =
            "127.2." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
        for (const char* greeting : {"ZERO\n", "ONE\n", "TWO\n"}) {
            peers.push_back(std::make_unique<Peer>(server.Port(), from.c_str()));
            peers.back()->SendMessages({greeting});
        }
        peers.back()->SendMessages({"Thermometer" + std::to_string(i)});
    }
    const auto published = [&] {
        std::size_t devices = 0;
        for (const auto& message : sub.Messages()) {
            if (message.topic.rfind("many/127_2_", 0) == 0 && message.topic.size() > 12 &&
                message.topic.compare(message.topic.size() - 12, 12, "/Thermometer") == 0) {
                ++devices;
            }
        }
        return devices;
    };
    EXPECT_TRUE(WaitUntil([&] { return published() >= kDevices; })) << published();
    std::size_t configs = 0;
    for (const auto& message : sub.Messages()) {
        if (message.topic.rfind("ha-many/sensor/quorvel_127_2_", 0) == 0) ++configs;
    }
    EXPECT_EQ(configs, 4u * kDevices);
    peers.clear();
    EXPECT_EQ(server.Stop(), 0) << server.Log().substr(0, 2000);
}

// With reader processes the writer publishes what it stores, and the device's status from the
// connection events the readers send it.
TEST_F(MqttTest, ReaderProcessesPublishWhatTheWriterStores) {
    Subscriber sub(broker_->PlainPort(), "#");
    ServerRun server(dir_, {"--mqtt", Url("readers"), "--mqtt-discovery", "ha-readers", "--threads",
                            "2", "--quiet"});
    {
        ScriptedDevice device(server.Port());
        for (int n = 1; n <= 5; ++n) device.Send(n);
        ASSERT_TRUE(WaitUntil([&] { return sub.Last("readers/127_0_0_1/count") == "5"; }))
            << server.Log();
        EXPECT_TRUE(WaitUntil([&] { return sub.Last("readers/127_0_0_1/status") == "online"; }))
            << server.Log();
    }
    // Readings go out once an interval, counts at every change: the readings may come after.
    EXPECT_TRUE(WaitUntil([&] { return sub.Last("readers/127_0_0_1/Thermometer") == "205"; }))
        << sub.Last("readers/127_0_0_1/Thermometer");
    EXPECT_TRUE(WaitUntil([&] { return sub.Last("readers/127_0_0_1/Potentiometer") == "5"; }))
        << sub.Last("readers/127_0_0_1/Potentiometer");
    EXPECT_TRUE(WaitUntil([&] { return sub.Last("readers/127_0_0_1/status") == "offline"; }))
        << server.Log();
    const auto config =
        nlohmann::json::parse(sub.Last("ha-readers/sensor/quorvel_127_0_0_1/count/config"));
    EXPECT_EQ(config.at("availability_topic"), "readers/127_0_0_1/status");
    EXPECT_EQ(server.Stop(), 0) << server.Log();
    EXPECT_TRUE(WaitUntil([&] { return sub.Last("readers/server/status") == "offline"; }));
}

// A password from a file on the listener that needs one, and TLS with the test's own CA; a bad
// password is refused, logged, and never shown.
TEST_F(MqttTest, PasswordFileAndTls) {
    dir_.Write("password", std::string(MosquittoRun::kPassword) + "\n");
    Subscriber sub(broker_->PlainPort(), "#");
    {
        ServerRun server(dir_,
                         {"--mqtt",
                          "mqtt://" + std::string(MosquittoRun::kUser) +
                              "@127.0.0.1:" + std::to_string(broker_->AuthPort()) + "/auth",
                          "--mqtt-password-file", (dir_ / "password").string()},
                         "auth");
        // Retained state goes to every listener's subscribers.
        EXPECT_TRUE(WaitUntil([&] { return sub.Last("auth/server/status") == "online"; }))
            << server.Log();
        EXPECT_EQ(server.Log().find(MosquittoRun::kPassword), std::string::npos);
        EXPECT_EQ(server.Stop(), 0);
    }
    {
        ServerRun server(
            dir_,
            {"--mqtt", "mqtt://" + std::string(MosquittoRun::kUser) +
                           ":wrong-one@127.0.0.1:" + std::to_string(broker_->AuthPort()) + "/bad"},
            "bad");
        EXPECT_TRUE(WaitUntil([&] {
            return server.Log().find(
                       "cannot connect to the MQTT broker mqtt://quorvel@127.0.0.1:") !=
                   std::string::npos;
        })) << server.Log();
        EXPECT_NE(server.Log().find("not authorised"), std::string::npos) << server.Log();
        EXPECT_EQ(server.Log().find("wrong-one"), std::string::npos) << server.Log();
        EXPECT_EQ(server.Stop(), 0);
    }
    {
        ServerRun server(
            dir_,
            {"--mqtt", "mqtts://127.0.0.1:" + std::to_string(broker_->TlsPort()) + "/tls",
             "--mqtt-ca", broker_->CaFile()},
            "tls");
        EXPECT_TRUE(WaitUntil([&] { return sub.Last("tls/server/status") == "online"; }))
            << server.Log();
        // The server logs before it publishes, but its standard error reaches the test by a
        // thread of its own: the line may come after the broker's message.
        EXPECT_TRUE(WaitUntil([&] {
            return server.Log().find("connected to the MQTT broker mqtts://127.0.0.1:") !=
                   std::string::npos;
        })) << server.Log();
        EXPECT_EQ(server.Stop(), 0);
    }
    {
        // The system's CAs do not know the test's: no connection.
        ServerRun server(
            dir_,
            {"--mqtt", "mqtts://127.0.0.1:" + std::to_string(broker_->TlsPort()) + "/untrusted"},
            "untrusted");
        EXPECT_TRUE(WaitUntil([&] {
            return server.Log().find("cannot connect to the MQTT broker mqtts://") !=
                   std::string::npos;
        })) << server.Log();
        EXPECT_EQ(server.Stop(), 0);
        EXPECT_EQ(sub.Last("untrusted/server/status"), "");
    }
}

// No broker at start: a log line, and the server stores as ever.
TEST_F(MqttTest, ABrokerDownAtStartIsALogLineNotAFailedStart) {
    ServerRun server(dir_, {"--mqtt", Url("down", testing::UnusedLoopbackPort())});
    EXPECT_TRUE(WaitUntil([&] {
        return server.Log().find("cannot connect to the MQTT broker mqtt://127.0.0.1:") !=
               std::string::npos;
    })) << server.Log();
    {
        ScriptedDevice device(server.Port());
        device.Send(1);
        ASSERT_TRUE(device.two.WaitAcked());
    }
    ASSERT_TRUE(WaitUntil([&] { return CountOf(server.Log(), "closed by peer") == 3; }));
    EXPECT_EQ(server.Stop(), 0) << server.Log();
    EXPECT_EQ(server.Rows().size(), 6u);
}

// A broker that takes the connection and never answers holds nothing: rows are stored, and the
// stop is as quick as ever.
TEST_F(MqttTest, ABrokerThatNeverAnswersHoldsNothing) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 16), 0);  // the kernel completes the handshake; nobody reads
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ServerRun server(dir_, {"--mqtt", Url("silent", ntohs(address.sin_port))});
    {
        ScriptedDevice device(server.Port());
        for (int n = 0; n < 20; ++n) device.Send(n);
        ASSERT_TRUE(device.two.WaitAcked());
    }
    ASSERT_TRUE(WaitUntil([&] { return CountOf(server.Log(), "closed by peer") == 3; }));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Stop(), 0) << server.Log();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_EQ(server.Rows().size(), 63u);
    EXPECT_EQ(server.Log().find("connected to the MQTT broker"), std::string::npos);
    ::close(fd);
}

}  // namespace
}  // namespace quorvel::server
