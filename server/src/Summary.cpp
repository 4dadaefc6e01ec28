/*
 * Turns the rows of the messages table into one summary per device and renders those summaries as
 * text. Summarize folds a grouped query into a vector of DeviceSummary: each group adds to the
 * channel tallies, and valid groups with a value also compete to be the latest count, reading or
 * clock time. A second query, run once per device, then fills in the span of receive times.
 * FormatSummary works from the finished vector alone and needs no database.
 */
#include "Summary.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "TimeBound.h"

namespace quorvel::server {

namespace {

// Held by Statement, so the statement is finalized on every way out of a function, including a
// throw from Step.
struct Finalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

Statement Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("cannot read the database: ") + sqlite3_errmsg(db));
    }
    return Statement(statement);
}

// Steps once; false at the end; throws on an error.
bool Step(sqlite3* db, sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("cannot read the database: ") + sqlite3_errmsg(db));
}

// A NULL column becomes an empty string. The bytes are copied because SQLite's pointer lasts only
// until the next step or reset, and the length is asked for after the text so that it counts the
// UTF-8 form.
std::string Text(sqlite3_stmt* s, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
                : std::string();
}

// Compares with the last entry only, so rows must arrive ordered by device; otherwise one device
// would get several entries. The reference holds until the next new device, when the vector may
// reallocate.
DeviceSummary& DeviceOf(std::vector<DeviceSummary>& devices, const std::string& device) {
    if (devices.empty() || devices.back().device != device) {
        devices.emplace_back();
        devices.back().device = device;
    }
    return devices.back();
}

// Invalid rows count in both figures: 5 valid and 2 invalid rows on one channel give messages 7,
// invalid 2. Rows without a channel share one tally, since two empty optionals compare equal.
void AddToChannel(DeviceSummary& summary, std::optional<int> channel, std::int64_t rows,
                  bool valid) {
    auto it = std::find_if(summary.channels.begin(), summary.channels.end(),
                           [&](const ChannelTally& tally) { return tally.channel == channel; });
    if (it == summary.channels.end()) {
        summary.channels.push_back({channel, 0, 0});
        // push_back may have moved the elements, so the iterator is taken afresh.
        it = summary.channels.end() - 1;
    }
    it->messages += rows;
    summary.messages += rows;
    if (!valid) {
        it->invalid += rows;
        summary.invalid += rows;
    }
}

// Text already at or over the width is left uncut, so a long label pushes its line to the right.
std::string Pad(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string PadLeft(const std::string& text, std::size_t width) {
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

}  // namespace

std::vector<DeviceSummary> Summarize(MessageStore& store) {
    sqlite3* db = store.Handle();
    std::vector<DeviceSummary> devices;
    // SQLite takes the bare columns (value, received_at) from the row of MAX(id): the latest
    // row of each group.
    Statement groups = Prepare(db,
                               "SELECT device, channel, kind, label, valid, COUNT(*), MAX(id), "
                               "value, received_at FROM messages "
                               "GROUP BY device, channel, kind, label, valid ORDER BY device");
    sqlite3_stmt* s = groups.get();
    while (Step(db, s)) {
        DeviceSummary& summary = DeviceOf(devices, Text(s, 0));
        std::optional<int> channel;
        // SQLite reads NULL as 0 here, so without the type check rows without a channel would be
        // counted under channel 0.
        if (sqlite3_column_type(s, 1) != SQLITE_NULL) channel = sqlite3_column_int(s, 1);
        const std::string kind = Text(s, 2);
        const bool valid = sqlite3_column_int(s, 4) != 0;
        AddToChannel(summary, channel, sqlite3_column_int64(s, 5), valid);
        // The tallies above already include this group; only its value is passed over.
        if (!valid || sqlite3_column_type(s, 7) == SQLITE_NULL) continue;
        const LatestValue latest{sqlite3_column_int64(s, 7), Text(s, 8)};
        if (kind == "count") {
            // A device can have several count groups, for example one per channel, so the newest
            // receive time wins and a tie keeps the earlier group. The times are compared as text.
            if (!summary.count || summary.count->receivedAt < latest.receivedAt) {
                summary.count = latest;
            }
        } else if (kind == "reading") {
            // A label seen for the first time gets an entry with an empty time, which sorts before
            // any real one, so its first value is taken.
            auto& reading = summary.readings[Text(s, 3)];
            if (reading.receivedAt < latest.receivedAt) reading = latest;
        } else if (kind == "time" && (summary.clockAt < latest.receivedAt)) {
            // The device's value is in seconds and the receive time in microseconds: value 1000
            // received at 998500000 gives an offset of +1.5. A time that does not parse leaves the
            // previous clock reading in place.
            const auto received = ParseUtcMicros(latest.receivedAt);
            if (!received) continue;
            summary.clockAt = latest.receivedAt;
            summary.clockOffset =
                static_cast<double>(latest.value) - static_cast<double>(*received) / 1e6;
        }
    }
    Statement span =
        Prepare(db, "SELECT MIN(received_at), MAX(received_at) FROM messages WHERE device = ?1");
    for (DeviceSummary& summary : devices) {
        std::sort(summary.channels.begin(), summary.channels.end(),
                  [](const ChannelTally& a, const ChannelTally& b) {
                      // Numbered channels come first and the empty one last, the reverse of how
                      // std::optional orders by itself: none, 2, 1 becomes 1, 2, none.
                      if (a.channel.has_value() != b.channel.has_value())
                          return a.channel.has_value();
                      return a.channel < b.channel;
                  });
        // SQLite refuses to bind to a statement that has been stepped and not reset, so from the
        // second device on the reset must come first.
        sqlite3_reset(span.get());
        sqlite3_bind_text(span.get(), 1, summary.device.data(),
                          static_cast<int>(summary.device.size()), SQLITE_TRANSIENT);
        if (Step(db, span.get())) {
            summary.firstStored = Text(span.get(), 0);
            summary.lastSeen = Text(span.get(), 1);
        }
    }
    return devices;
}

std::string FormatSummary(const std::vector<DeviceSummary>& devices) {
    if (devices.empty()) return "no messages stored\n";
    std::string out;
    char number[64];
    for (const DeviceSummary& d : devices) {
        if (!out.empty()) out += '\n';
        out += "device " + d.device + "\n";
        // The value is padded only when a time follows it, which keeps trailing blanks off the
        // other lines.
        auto line = [&out](const std::string& key, const std::string& value,
                           const std::string& at = std::string()) {
            out += "  " + Pad(key, 16) + (at.empty() ? value : Pad(value, 24) + "at " + at);
            out += '\n';
        };
        line("first stored", d.firstStored);
        line("last seen", d.lastSeen);
        line("latest count", d.count ? std::to_string(d.count->value) : "none",
             d.count ? d.count->receivedAt : std::string());
        for (const auto& [label, reading] : d.readings) {
            line(label, std::to_string(reading.value) + " (raw counts)", reading.receivedAt);
        }
        if (d.clockOffset) {
            // An offset of 2.04 prints as "+2.0 s (device ahead)"; zero counts as ahead.
            std::snprintf(number, sizeof number, "%+.1f s (%s)", *d.clockOffset,
                          *d.clockOffset >= 0 ? "device ahead" : "device behind");
            line("clock offset", number, d.clockAt);
        } else {
            line("clock offset", "no time message");
        }
        out += "  " + Pad("channel", 10) + PadLeft("messages", 10) + PadLeft("invalid", 10) + "\n";
        for (const ChannelTally& tally : d.channels) {
            out += "  " + Pad(tally.channel ? "ch" + std::to_string(*tally.channel) : "none", 10) +
                   PadLeft(std::to_string(tally.messages), 10) +
                   PadLeft(std::to_string(tally.invalid), 10) + "\n";
        }
        // Equals the sum of the rows above it, because AddToChannel raises the channel's and the
        // device's figures together.
        out += "  " + Pad("all", 10) + PadLeft(std::to_string(d.messages), 10) +
               PadLeft(std::to_string(d.invalid), 10) + "\n";
    }
    return out;
}

}  // namespace quorvel::server
