// Listen addresses, allow-list ranges and the text form of peers.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::server {

// "ADDR:PORT" for IPv4, "[ADDR]:PORT" for IPv6; only numeric addresses, port 0..65535.
std::optional<asio::ip::tcp::endpoint> ParseListen(std::string_view text);
// What is wrong with a listen address, e.g. "port must be 0..65535"; empty when ParseListen takes
// it.
std::string ListenFault(std::string_view text);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes the IPv4 address.
asio::ip::address Unmapped(const asio::ip::address& address);

// "1.2.3.4:5" or "[::1]:5"; the address part alone is the device.
std::string EndpointText(const asio::ip::tcp::endpoint& endpoint);

// An address range: "10.0.0.0/8", "fd00::/8", or a single address ("/32" or "/128").
class Cidr {
  public:
    static std::optional<Cidr> Parse(std::string_view text);
    // What is wrong with text as a range, e.g. "prefix length must be 0..32 for IPv4"; empty when
    // it is one (then stored in *parsed when given).
    static std::string Fault(std::string_view text, std::optional<Cidr>* parsed = nullptr);
    bool Contains(const asio::ip::address& address) const;
    std::string Text() const;

  private:
    asio::ip::address network_;
    unsigned prefix_ = 0;
};

}  // namespace quorvel::server
