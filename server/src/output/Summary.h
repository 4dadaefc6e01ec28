// What the database holds per device, for `quorvel-server summary`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/DeviceNames.h"
#include "store/MessageStore.h"

namespace quorvel::server {

struct LatestValue {
    std::int64_t value = 0;
    std::string receivedAt;
    std::optional<double> scaled;  // readings stored with a calibration
    std::optional<std::string> unit;
};

struct ChannelTally {
    std::optional<int> channel;  // unset: rows of connections that never greeted
    std::int64_t messages = 0;
    std::int64_t invalid = 0;
};

struct DeviceSummary {
    std::string device;
    std::string firstStored;  // received_at of its first and last rows
    std::string lastSeen;
    std::optional<LatestValue> count;             // the latest valid count
    std::map<std::string, LatestValue> readings;  // the latest valid reading of each label
    // The latest valid time message: the device's clock minus the time it was received, in
    // seconds (positive: the device is ahead).
    std::optional<double> clockOffset;
    std::string clockAt;
    std::vector<ChannelTally> channels;  // in channel order, the ungreeted last
    std::int64_t messages = 0;
    std::int64_t invalid = 0;
};

// One pass over the table, a lookup of each latest row and two index lookups per device, in
// the order of the device texts; reads only.
std::vector<DeviceSummary> Summarize(MessageStore& store);

// How the messages are stored, as one line: packed, rows that packing takes once they are old
// enough, rows that stay rows, and summaries whose detail is deleted.
std::string FormatStoredCounts(const MessageStore::StoredCounts& counts);

// The summary as text: one table per device, named by names when it has one.
std::string FormatSummary(const std::vector<DeviceSummary>& devices, const DeviceNames& names = {});

}  // namespace quorvel::server
