// Loopback peers for the tests: a listener that plays the data server, and
// connections that read what the program sends.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace testsupport {

using std::chrono::milliseconds;

// One end of a stream socket, with the bytes read but not yet taken.
class Connection {
  public:
    Connection() = default;
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;

    int Fd() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    void Close();

    // The next NUL-terminated message without its NUL, or nothing if none is
    // complete in time.
    std::optional<std::string> ReadMessage(milliseconds timeout);
    // Every byte that arrives within the window.
    std::string ReadFor(milliseconds window);
    // Every byte up to the peer's close; nothing more arrives after it in time.
    std::string ReadUntilClosed(milliseconds timeout);
    // True once the peer has closed its end (the bytes before are kept).
    bool PeerClosed() const { return eof_; }
    // Whatever has arrived without waiting.
    std::string TakeAvailable();

  private:
    // Reads once what arrives before the deadline; false on time-out or end.
    bool Fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

// A connected pair of local stream sockets: the program writes to one end.
struct SocketPair {
    Connection writer;
    Connection reader;
};
SocketPair MakeSocketPair();

// Listens on a loopback address, by default 127.0.0.1 at a port the system picks.
class LoopbackListener {
  public:
    explicit LoopbackListener(int backlog = 16, const std::string& address = "127.0.0.1",
                              std::uint16_t port = 0);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t Port() const { return port_; }
    const std::string& Address() const { return address_; }
    std::string PortText() const { return std::to_string(port_); }
    std::optional<Connection> Accept(milliseconds timeout);

  private:
    int fd_ = -1;
    std::string address_;
    std::uint16_t port_ = 0;
};

// A loopback address of its own for each call (127.x.y.1), for listeners on
// fixed ports that tests running at the same time must not share.
std::string UniqueLoopbackAddress();

// A blocking TCP connection to 127.0.0.1:port, made from a chosen loopback address;
// one the server reset while it was being made is returned closed.
Connection ConnectToLoopback(std::uint16_t port, const std::string& from = "127.0.0.1");

// The three channel connections of one client, indexed by channel after
// their greetings ("ZERO\n", "ONE\n", "TWO\n") have been read.
std::array<Connection, 3> AcceptChannels(LoopbackListener& listener, milliseconds timeout);

// A printable form of bytes for failure messages.
std::string Escaped(const std::string& bytes);

}  // namespace testsupport
