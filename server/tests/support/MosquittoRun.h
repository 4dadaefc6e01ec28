// Debian's mosquitto broker started by a test on free loopback ports (three listeners: anonymous,
// by password file, TLS with a CA the test makes), and a subscriber to it through libmosquitto.
#pragma once

#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Child.h"
#include "LoopbackPort.h"
#include "TempDir.h"

namespace quorvel::server::testing {

// True only when the shell exits with 0. In a chain joined with && the first failing step ends the
// chain and makes this false.
inline bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Can a TCP connection to the port be made now?
inline bool Accepting(int port) {
    // This makes a real connection and closes it at once, so each successful probe reaches the
    // broker as a client that sends nothing. If no socket could be made, connect fails on the
    // invalid descriptor and the answer is false.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Ports, certificates and configuration are made once, in the constructor. A test can therefore
// call Stop() and then Start() to bring the broker back on the same ports. Persistence is off, so
// retained messages and sessions do not survive that.
class MosquittoRun {
  public:
    // The user name and password go unquoted into a shell command in the constructor, so they must
    // not contain characters that are special to the shell.
    static constexpr const char* kUser = "quorvel";
    static constexpr const char* kPassword = "s3cret-Pa55";

    explicit MosquittoRun(const testsupport::TempDir& dir)
        : dir_(dir),
          plain_(UnusedLoopbackPort()),
          auth_(UnusedLoopbackPort()),
          tls_(UnusedLoopbackPort()) {
        const std::string d = dir.Path().string();
        // A CA, and the broker's certificate for 127.0.0.1 signed by it.
        const std::string quiet = " >/dev/null 2>&1";
        // -nodes leaves the keys without a passphrase, so the broker can load them unattended.
        // Clients that check the host name compare an IP address with the subjectAltName entries,
        // so the certificate needs one for 127.0.0.1. It is passed through -extfile when signing,
        // because the request does not contain it.
        if (!Shell("cd " + d +
                   " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                   "-days 2 -subj /CN=quorvel-test-ca" +
                   quiet +
                   " && openssl req -newkey rsa:2048 -nodes -keyout broker.key -out broker.csr "
                   "-subj /CN=127.0.0.1" +
                   quiet +
                   " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
                   " && openssl x509 -req -in broker.csr -CA ca.pem -CAkey ca.key "
                   "-CAcreateserial -out broker.pem -days 2 -extfile san.ext" +
                   quiet)) {
            throw std::runtime_error("openssl could not make the test's certificates");
        }
        // -c creates the file, and -b takes the password from the command line instead of asking
        // for it.
        if (!Shell("cd " + d + " && mosquitto_passwd -c -b passwd " + kUser + " " + kPassword +
                   quiet)) {
            throw std::runtime_error("mosquitto_passwd failed");
        }
        // The broker runs as whoever runs the test (as root it would switch to "mosquitto").
        const passwd* me = getpwuid(getuid());
        // The order of these lines matters: with per_listener_settings, the access and TLS options
        // belong to the listener line above them. Only the second listener asks for a password,
        // and only the third uses TLS. Logging to stderr is what lets Log() and the start error
        // show the broker's messages.
        dir.Write("mosquitto.conf",
                  std::string("per_listener_settings true\npersistence false\n") +
                      "log_dest stderr\nuser " + (me ? me->pw_name : "root") + "\n" + "listener " +
                      std::to_string(plain_) + " 127.0.0.1\n" + "allow_anonymous true\n" +
                      "listener " + std::to_string(auth_) +
                      " 127.0.0.1\nallow_anonymous false\npassword_file " + d + "/passwd\n" +
                      "listener " + std::to_string(tls_) + " 127.0.0.1\n" +
                      "allow_anonymous true\ncafile " + d + "/ca.pem\ncertfile " + d +
                      "/broker.pem\nkeyfile " + d + "/broker.key\n");
        // Has to come last, since the broker reads the configuration, password file and
        // certificates when it starts.
        Start();
    }
    ~MosquittoRun() { Stop(); }

    void Start() {
        process_ = std::make_unique<testsupport::Process>(std::vector<std::string>{
            "/usr/sbin/mosquitto", "-c", (dir_ / "mosquitto.conf").string()});
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits until all three listeners answer, so a client can connect to any of them as soon
        // as Start() returns.
        while (!(Accepting(plain_) && Accepting(auth_) && Accepting(tls_))) {
            if (std::chrono::steady_clock::now() > end) {
                throw std::runtime_error("mosquitto did not start: " + process_->Err());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Clearing process_ makes a second call, or the destructor after a manual Stop(), do nothing.
    void Stop() {
        if (!process_) return;
        process_->Signal(SIGTERM);
        process_->Wait(std::chrono::seconds(10));
        process_.reset();
    }

    int PlainPort() const { return plain_; }
    int AuthPort() const { return auth_; }
    int TlsPort() const { return tls_; }
    std::string CaFile() const { return (dir_ / "ca.pem").string(); }
    // The output belongs to the process object, so after Stop() this is empty. Read the log before
    // stopping.
    std::string Log() const { return process_ ? process_->Err() : ""; }

  private:
    // Only a reference: the folder must outlive this object, because Start() and CaFile() still
    // use it.
    const testsupport::TempDir& dir_;
    int plain_;
    int auth_;
    int tls_;
    std::unique_ptr<testsupport::Process> process_;
};

// What a subscriber received.
struct Received {
    std::string topic;
    std::string payload;
    // Set when the broker delivers a stored message to a new subscription. A message that arrives
    // live has it unset, even if it was published as retained.
    bool retained = false;
    // Taken in the message callback, so it is the time of arrival here, not of publishing.
    std::chrono::steady_clock::time_point at;
};

// Subscribes to pattern on the broker's anonymous listener and keeps every message.
class Subscriber {
  public:
    Subscriber(int port, const std::string& pattern) : pattern_(pattern) {
        mosquitto_lib_init();
        // Without an id, the library makes one up, which needs the clean session requested here.
        // The pointer to this object comes back as self in the callbacks, which are plain C
        // functions and cannot capture anything.
        client_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(client_, [](mosquitto* m, void* self, int rc) {
            // Subscribing here rather than once after connecting repeats it when the library
            // reconnects, for example after a broker restart. The broker keeps no subscriptions
            // for a clean session.
            if (rc == 0) {
                mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->pattern_.c_str(),
                                    1);
            }
        });
        // Called when the broker confirms the subscription. From then on, messages published to
        // matching topics are delivered here.
        mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
            auto* me = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(me->mutex_);
            me->subscribed_ = true;
        });
        mosquitto_message_callback_set(
            client_, [](mosquitto*, void* self, const mosquitto_message* message) {
                // Runs on the library's network thread. The message is freed after the callback
                // returns, so topic and payload are copied. The payload is copied by length, as it
                // may contain zero bytes.
                auto* me = static_cast<Subscriber*>(self);
                std::lock_guard<std::mutex> lock(me->mutex_);
                me->messages_.push_back({message->topic,
                                         std::string(static_cast<const char*>(message->payload),
                                                     static_cast<std::size_t>(message->payloadlen)),
                                         message->retain, std::chrono::steady_clock::now()});
            });
        // The callbacks are set before this point because the network thread may call them as soon
        // as it runs.
        mosquitto_connect(client_, "127.0.0.1", port, 30);
        mosquitto_loop_start(client_);
        // Waiting for the confirmation means a test can publish right after construction without
        // losing the message. When the 10 seconds run out the constructor returns without an
        // error, and Subscribed() is then false.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!Subscribed() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Subscriber() {
        // The order matters: disconnecting lets the network thread end, loop_stop waits for it
        // without force, and only then is the client freed. After that no callback can touch the
        // members.
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }
    bool Subscribed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return subscribed_;
    }
    // Returns a copy made under the lock, so the caller can go through it while new messages
    // arrive.
    std::vector<Received> Messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::vector<Received> On(const std::string& topic) {
        std::vector<Received> found;
        // Messages() returns a copy, so moving out of it leaves messages_ intact. The topic must
        // match exactly; wildcards have no meaning here.
        for (Received& message : Messages()) {
            if (message.topic == topic) found.push_back(std::move(message));
        }
        return found;
    }
    // The last payload on topic, or "" when none came.
    std::string Last(const std::string& topic) {
        // An empty payload also gives "", so use On() to tell it from no message at all.
        const auto on = On(topic);
        return on.empty() ? "" : on.back().payload;
    }

  private:
    // Kept as a member because the connect callback reads it later, on each connection.
    std::string pattern_;
    mosquitto* client_ = nullptr;
    // Guards subscribed_ and messages_, which the network thread writes and the test reads. It is
    // not recursive, so Subscribed() and Messages() must not be called while holding it.
    std::mutex mutex_;
    bool subscribed_ = false;
    std::vector<Received> messages_;
};

}  // namespace quorvel::server::testing
