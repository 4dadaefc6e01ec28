#include "Net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool WaitReadable(int fd, Clock::time_point deadline) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, RemainingMs(deadline)) > 0;
}

}  // namespace

Connection::~Connection() { Close(); }

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), eof_(other.eof_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        eof_ = other.eof_;
    }
    return *this;
}

void Connection::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool Connection::Fill(Clock::time_point deadline) {
    if (fd_ < 0 || eof_ || !WaitReadable(fd_, deadline)) {
        return false;
    }
    char chunk[4096];
    ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (got <= 0) {
        eof_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

std::optional<std::string> Connection::ReadMessage(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        std::size_t end = buffer_.find('\0');
        if (end != std::string::npos) {
            std::string message = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return message;
        }
        if (!Fill(deadline)) {
            return std::nullopt;
        }
    }
}

std::string Connection::ReadFor(milliseconds window) {
    auto deadline = Clock::now() + window;
    while (Clock::now() < deadline && !eof_) {
        Fill(deadline);
    }
    return std::exchange(buffer_, {});
}

std::string Connection::ReadUntilClosed(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!eof_ && Clock::now() < deadline) {
        Fill(deadline);
    }
    return std::exchange(buffer_, {});
}

std::string Connection::TakeAvailable() {
    while (Fill(Clock::now())) {
    }
    return std::exchange(buffer_, {});
}

SocketPair MakeSocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    return SocketPair{Connection(fds[0]), Connection(fds[1])};
}

LoopbackListener::LoopbackListener(int backlog, const std::string& address, std::uint16_t port)
    : address_(address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int reuse = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    socklen_t length = sizeof(socketAddress);
    if (fd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&socketAddress), sizeof(socketAddress)) != 0 ||
        ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&socketAddress), &length) != 0) {
        int error = errno;
        if (fd_ >= 0) {
            ::close(fd_);
        }
        throw std::system_error(error, std::generic_category(),
                                "cannot listen on " + address + ":" + std::to_string(port));
    }
    port_ = ntohs(socketAddress.sin_port);
}

std::string UniqueLoopbackAddress() {
    static std::atomic<unsigned> counter{0};
    unsigned serial = counter++;
    unsigned process = static_cast<unsigned>(::getpid());
    return "127." + std::to_string(100 + process % 150) + "." +
           std::to_string((process / 150 + serial) % 250 + 1) + ".1";
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::optional<Connection> LoopbackListener::Accept(milliseconds timeout) {
    if (!WaitReadable(fd_, Clock::now() + timeout)) {
        return std::nullopt;
    }
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    return Connection(fd);
}

Connection ConnectToLoopback(std::uint16_t port, const std::string& from) {
    Connection connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(port);
    if (!connection.IsOpen() || ::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(connection.Fd(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot connect from " + from + " to port " + std::to_string(port));
    }
    // A server that accepts and resets at once (a connection over its limits) can do so
    // before connect returns, which then reports the reset: the connection was made, and
    // the caller sees it closed as it would a moment later.
    if (::connect(connection.Fd(), reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0 &&
        errno != ECONNRESET) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot connect from " + from + " to port " + std::to_string(port));
    }
    return connection;
}

std::array<Connection, 3> AcceptChannels(LoopbackListener& listener, milliseconds timeout) {
    static const std::array<std::string, 3> kGreetings = {"ZERO\n", "ONE\n", "TWO\n"};
    std::array<Connection, 3> channels;
    auto deadline = Clock::now() + timeout;
    for (int accepted = 0; accepted < 3; ++accepted) {
        std::optional<Connection> connection =
            listener.Accept(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
        if (!connection) {
            throw std::runtime_error("only " + std::to_string(accepted) + " channels connected");
        }
        std::optional<std::string> greeting = connection->ReadMessage(timeout);
        std::size_t channel = 0;
        while (channel < kGreetings.size() && (!greeting || *greeting != kGreetings[channel])) {
            ++channel;
        }
        if (channel == kGreetings.size() || channels[channel].IsOpen()) {
            throw std::runtime_error("unexpected greeting " + Escaped(greeting.value_or("(none)")));
        }
        channels[channel] = std::move(*connection);
    }
    return channels;
}

std::string Escaped(const std::string& bytes) {
    std::string text;
    for (unsigned char byte : bytes) {
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", byte);
            text += hex;
        }
    }
    return text;
}

}  // namespace testsupport
