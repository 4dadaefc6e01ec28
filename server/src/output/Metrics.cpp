/*
 * Turns the shared counters into Prometheus text and holds the functions that increment them.
 * CountStored, CountClosed and ObserveBatch map a row, a cause or a duration to an array index and
 * add to atomics there. FormatPrometheus later loads the same arrays by the same indexes and
 * writes each family as a Header followed by its Samples. No lock joins the two sides, so one text
 * may show a batch that is counted in some numbers and not yet in others.
 */
#include "output/Metrics.h"

#include <charconv>
#include <cstdio>

#include "common/RowView.h"

namespace quorvel::server {

namespace {

// Each counter stands alone and publishes no other data, so atomicity is enough and no ordering is
// asked for.
constexpr auto kRelaxed = std::memory_order_relaxed;

// slot must be 0 to 3, as Metrics::Slot returns it; it is not checked.
const char* ChannelLabel(int slot) {
    static const char* const kLabels[] = {"0", "1", "2", "none"};
    return kLabels[slot];
}

// Must be written once per metric name, before that name's samples, as the text format asks.
void Header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// labels goes between the braces as it is, without escaping, so callers pass text that holds no
// quote, backslash or line break inside a value. Large counts may come out in exponent form, which
// Prometheus reads: 100000 is written as 1e+05.
void Sample(std::string& out, const char* name, const std::string& labels, double value) {
    // The shortest text that reads back as the same number.
    char number[32];
    const auto end = std::to_chars(number, number + sizeof number, value).ptr;
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out.append(number, end);
    out += '\n';
}

}  // namespace

// The position of a name is its column in stored, and KindIndex compares these texts with a row's
// kind. A new kind needs its name here and a larger kKinds; a missing name would leave a null
// pointer for both users.
const std::array<const char*, Metrics::kKinds> Metrics::kKindNames = {
    "greeting",         "count",     "time",         "reading",
    "unknown-greeting", "over-long", "unterminated", "cut-by-stop"};

// The texts are label values in the metrics, so changing one starts a new series. The switch has
// no default, which lets a compiler warn when a new cause has no name.
const char* CauseName(CloseCause cause) {
    switch (cause) {
        case CloseCause::kPeerClosed:
            return "peer_closed";
        case CloseCause::kPeerReset:
            return "peer_reset";
        case CloseCause::kTimedOut:
            return "timed_out";
        case CloseCause::kReadError:
            return "read_error";
        case CloseCause::kFramingError:
            return "framing_error";
        case CloseCause::kUnknownGreeting:
            return "unknown_greeting";
        case CloseCause::kServerStopping:
            return "server_stopping";
        case CloseCause::kGreetingTimeout:
            return "greeting_timeout";
        case CloseCause::kRefused:
            return "refused";
        case CloseCause::kOverLimit:
            return "over_limit";
        case CloseCause::kProxyHeader:
            return "proxy_header";
        case CloseCause::kCount:
            break;
    }
    return "unknown";
}

// Anything outside 0..2 shares the slot of no channel: 2 gives 2, while 5, -1 and an empty channel
// give 3.
int Metrics::Slot(const std::optional<int>& channel) {
    return channel && *channel >= 0 && *channel < kNoChannel ? *channel : kNoChannel;
}

int Metrics::KindIndex(std::string_view kind) {
    for (int i = 0; i < kKinds; ++i) {
        if (kind == kKindNames[i]) return i;
    }
    return kKinds;
}

void Metrics::CountStored(const RowView& row) {
    const int slot = Slot(row.channel);
    const int kind = KindIndex(row.kind);
    // An unknown kind has no column, and kKinds would index past the row. Such a message is left
    // out of stored but still counted below when it is invalid.
    if (kind < kKinds) stored[slot][kind].fetch_add(1, kRelaxed);
    if (!row.valid) invalid[slot].fetch_add(1, kRelaxed);
}

void Metrics::CountClosed(CloseCause cause) {
    // kCount is the array's size, not a cause, and must not be passed.
    closed[static_cast<int>(cause)].fetch_add(1, kRelaxed);
}

void Metrics::ObserveBatch(std::size_t rows, std::chrono::microseconds took) {
    batches.fetch_add(1, kRelaxed);
    batchRows.fetch_add(rows, kRelaxed);
    batchMicroseconds.fetch_add(static_cast<std::uint64_t>(took.count()), kRelaxed);
    const double seconds = static_cast<double>(took.count()) / 1e6;
    // Adds to the first bucket whose bound is not exceeded: 3000 microseconds are 0.003 s, which
    // passes 0.0025 and lands in the 0.005 bucket. A batch of 2 s fits none and shows up in
    // batches alone.
    for (std::size_t i = 0; i < kBatchBuckets.size(); ++i) {
        if (seconds <= kBatchBuckets[i]) {
            batchBuckets[i].fetch_add(1, kRelaxed);
            break;
        }
    }
}

std::string FormatPrometheus(const Metrics& m) {
    std::string out;
    Header(out, "quorvel_connections_open", "gauge",
           "Client connections open, by channel (none: not greeted yet).");
    // Channels without connections are written as 0, so the four series exist from the start.
    for (int slot = 0; slot < Metrics::kChannelSlots; ++slot) {
        Sample(out, "quorvel_connections_open",
               std::string("channel=\"") + ChannelLabel(slot) + "\"",
               static_cast<double>(m.connectionsOpen[slot].load(kRelaxed)));
    }
    Header(out, "quorvel_messages_stored_total", "counter",
           "Messages committed to the database, by channel and kind.");
    for (int slot = 0; slot < Metrics::kChannelSlots; ++slot) {
        for (int kind = 0; kind < Metrics::kKinds; ++kind) {
            const auto value = m.stored[slot][kind].load(kRelaxed);
            // Leaves out the unused ones of the 4 x 8 pairs; a series appears with its first
            // message.
            if (value == 0) continue;
            Sample(out, "quorvel_messages_stored_total",
                   std::string("channel=\"") + ChannelLabel(slot) + "\",kind=\"" +
                       Metrics::kKindNames[kind] + "\"",
                   static_cast<double>(value));
        }
    }
    Header(out, "quorvel_messages_invalid_total", "counter",
           "Stored messages that failed their check, by channel.");
    for (int slot = 0; slot < Metrics::kChannelSlots; ++slot) {
        Sample(out, "quorvel_messages_invalid_total",
               std::string("channel=\"") + ChannelLabel(slot) + "\"",
               static_cast<double>(m.invalid[slot].load(kRelaxed)));
    }
    Header(out, "quorvel_connections_closed_total", "counter",
           "Client connections that ended, by cause.");
    // Runs up to kCount, so a cause added to the enum before it gets a series here without further
    // change.
    for (int cause = 0; cause < static_cast<int>(CloseCause::kCount); ++cause) {
        Sample(out, "quorvel_connections_closed_total",
               std::string("cause=\"") + CauseName(static_cast<CloseCause>(cause)) + "\"",
               static_cast<double>(m.closed[cause].load(kRelaxed)));
    }
    Header(out, "quorvel_batch_duration_seconds", "histogram",
           "Time to write one batch of rows as a transaction.");
    // Prometheus buckets include the smaller ones, while batchBuckets holds each batch once.
    // Stored counts of 2, 1, 0 are therefore written as 2, 3, 3.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < Metrics::kBatchBuckets.size(); ++i) {
        cumulative += m.batchBuckets[i].load(kRelaxed);
        char bound[32];
        std::snprintf(bound, sizeof bound, "%g", Metrics::kBatchBuckets[i]);
        Sample(out, "quorvel_batch_duration_seconds_bucket", std::string("le=\"") + bound + "\"",
               static_cast<double>(cumulative));
    }
    // Loaded once, so that the +Inf bucket and the count below agree, as a histogram requires. It
    // also covers the batches above the last bound.
    const auto batches = m.batches.load(kRelaxed);
    Sample(out, "quorvel_batch_duration_seconds_bucket", "le=\"+Inf\"",
           static_cast<double>(batches));
    // Summed as whole microseconds and divided only here: 2500000 becomes 2.5 seconds.
    Sample(out, "quorvel_batch_duration_seconds_sum", "",
           static_cast<double>(m.batchMicroseconds.load(kRelaxed)) / 1e6);
    Sample(out, "quorvel_batch_duration_seconds_count", "", static_cast<double>(batches));
    Header(out, "quorvel_batch_rows_total", "counter", "Rows written in batches.");
    Sample(out, "quorvel_batch_rows_total", "", static_cast<double>(m.batchRows.load(kRelaxed)));
    Header(out, "quorvel_http_connections", "gauge", "HTTP connections open to the web view.");
    Sample(out, "quorvel_http_connections", "",
           static_cast<double>(m.httpConnections.load(kRelaxed)));
    Header(out, "quorvel_http_requests_total", "counter", "HTTP requests answered.");
    Sample(out, "quorvel_http_requests_total", "",
           static_cast<double>(m.httpRequests.load(kRelaxed)));
    Header(out, "quorvel_http_refused_total", "counter",
           "HTTP connections answered 503 because every worker was busy.");
    Sample(out, "quorvel_http_refused_total", "",
           static_cast<double>(m.httpRefused.load(kRelaxed)));
    Header(out, "quorvel_event_subscribers", "gauge", "Open live event streams (/api/events).");
    Sample(out, "quorvel_event_subscribers", "", static_cast<double>(m.subscribers.load(kRelaxed)));
    Header(out, "quorvel_event_subscribers_dropped_total", "counter",
           "Event streams dropped because their reader fell behind.");
    Sample(out, "quorvel_event_subscribers_dropped_total", "",
           static_cast<double>(m.subscribersDropped.load(kRelaxed)));
    Header(out, "quorvel_mqtt_published_total", "counter",
           "MQTT messages handed to the broker's connection.");
    Sample(out, "quorvel_mqtt_published_total", "",
           static_cast<double>(m.mqttPublished.load(kRelaxed)));
    Header(out, "quorvel_mqtt_dropped_total", "counter",
           "MQTT updates replaced by newer ones before the broker took them.");
    Sample(out, "quorvel_mqtt_dropped_total", "",
           static_cast<double>(m.mqttDropped.load(kRelaxed)));
    return out;
}

}  // namespace quorvel::server
