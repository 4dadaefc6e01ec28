// Names that a user gives devices (--name ADDR=NAME), shown beside their addresses.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quorvel::server {

class DeviceNames {
  public:
    // Takes "ADDR=NAME" (a numeric address; a name of letters, digits, '.', '_' and '-', at most
    // 64); returns what is wrong with it, or empty when it is taken.
    std::string Add(std::string_view text);

    bool Empty() const { return names_.empty(); }
    // The name of a device (its address as the server writes it), or empty.
    std::string NameOf(const std::string& device) const;
    // "NAME (TEXT)" for a named device, else TEXT as it is; TEXT is the device or its peer text.
    std::string Shown(const std::string& device, const std::string& text) const;

  private:
    std::map<std::string, std::string> names_;  // device -> name
};

}  // namespace quorvel::server
