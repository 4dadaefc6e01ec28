/*
 * Keeps one name per device address and puts it beside the address in output. Add stores each name
 * under the normalized address, and the lookups match that text exactly, so callers must pass a
 * device in the same form.
 */
#include "common/DeviceNames.h"

#include <asio/ip/address.hpp>

#include "wire/Address.h"

namespace quorvel::server {

std::string DeviceNames::Add(std::string_view text) {
    // Splits at the first '='; a further one lands in the name and is refused there.
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) return "no '=': ADDR=NAME";
    const std::string address(text.substr(0, equals));
    const std::string_view name = text.substr(equals + 1);
    asio::error_code error;
    const auto parsed = asio::ip::make_address(address, error);
    if (error) return "'" + address + "' is not a numeric IP address";
    if (name.empty()) return "the name is empty";
    if (name.size() > 64) return "a name has at most 64 characters";
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!plain) return "a name has letters, digits, '.', '_' and '-' only";
    }
    // The key is the parsed address written out again, not the text as typed, so "0:0:0:0:0:0:0:1"
    // and "::1" are one device.
    const std::string device = Unmapped(parsed).to_string();
    // emplace leaves an existing entry alone, so the message can show the name already held.
    if (!names_.emplace(device, std::string(name)).second) {
        return device + " already has the name " + names_.at(device);
    }
    return std::string();
}

std::string DeviceNames::NameOf(const std::string& device) const {
    const auto it = names_.find(device);
    return it == names_.end() ? std::string() : it->second;
}

std::string DeviceNames::Shown(const std::string& device, const std::string& text) const {
    const auto it = names_.find(device);
    return it == names_.end() ? text : it->second + " (" + text + ")";
}

}  // namespace quorvel::server
