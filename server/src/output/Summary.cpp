/*
 * Sums up the stored messages per device and formats the result as text. Summarize groups messages
 * by device, channel, kind, label and validity, then folds the groups into one DeviceSummary per
 * device. For a SqliteStore it scans the rows and the packed chunks directly inside one
 * transaction and looks up each group's latest value afterwards; another store goes through
 * SummarizeRows and its Read. Both ways share AddToChannel, TakeLatest and SortChannels, which do
 * not depend on the order of the groups. FormatSummary and FormatStoredCounts only lay out figures
 * they are given.
 */
#include "output/Summary.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "common/Calibration.h"
#include "common/TimeBound.h"
#include "store/Chunk.h"
#include "store/SqliteStore.h"

namespace quorvel::server {

namespace {

// Lets unique_ptr finalize a statement on each way out, exceptions included; a statement left open
// would keep its connection from closing.
struct Finalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

Statement Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    // On an error SQLite sets statement to null, so there is nothing to finalize before the throw.
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("cannot read the database: ") + sqlite3_errmsg(db));
    }
    return Statement(statement);
}

// Steps once; false at the end; throws on an error.
void Exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("cannot read the database: ") + sqlite3_errmsg(db));
    }
}

// True when a row is ready to be read, false when the statement has run to its end. Any other
// result throws, a busy database included.
bool Step(sqlite3* db, sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("cannot read the database: ") + sqlite3_errmsg(db));
}

std::string Text(sqlite3_stmt* s, int column) {
    // The text is fetched before its length, because sqlite3_column_text may convert the value and
    // sqlite3_column_bytes then gives the size of the converted form. NULL becomes an empty
    // string, so a caller that must tell the two apart checks the column's type itself.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
                : std::string();
}

// Adds a group's rows to its channel's tally and to the device's totals together, which keeps the
// totals equal to the sum of the tallies. An empty channel compares equal to another empty one and
// so has a tally of its own.
void AddToChannel(DeviceSummary& summary, std::optional<int> channel, std::int64_t rows,
                  bool valid) {
    auto it = std::find_if(summary.channels.begin(), summary.channels.end(),
                           [&](const ChannelTally& tally) { return tally.channel == channel; });
    if (it == summary.channels.end()) {
        summary.channels.push_back({channel, 0, 0});
        // Fetched anew because push_back may move the elements and leave the old iterator
        // dangling.
        it = summary.channels.end() - 1;
    }
    it->messages += rows;
    summary.messages += rows;
    if (!valid) {
        it->invalid += rows;
        summary.invalid += rows;
    }
}

// Characters, not bytes: a unit such as °C takes two bytes and one column.
std::size_t Columns(const std::string& text) {
    std::size_t columns = 0;
    // Skips UTF-8 continuation bytes, whose top two bits are 10. The degree sign is C2 B0: C2
    // counts, B0 masked with c0 gives 80 and does not, so "°C" has three bytes and two columns.
    for (const char c : text) columns += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    return columns;
}

// Text wider than the column is kept whole and pushes the rest of its line to the right.
std::string Pad(std::string text, std::size_t width) {
    const std::size_t columns = Columns(text);
    if (columns < width) text.append(width - columns, ' ');
    return text;
}

// Measures bytes, which equal columns for the ASCII numbers and headings passed here.
std::string PadLeft(const std::string& text, std::size_t width) {
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// The latest valid value of a group of rows, taken into the device's summary.
void TakeLatest(DeviceSummary& summary, const std::string& kind, const std::string& label,
                const LatestValue& latest) {
    if (kind == "count") {
        // Groups arrive in hash order, and several channels may each bring a count, so the receive
        // times decide. They are texts whose order is that of the times; on a tie the one already
        // held stays.
        if (!summary.count || summary.count->receivedAt < latest.receivedAt) {
            summary.count = latest;
        }
    } else if (kind == "reading") {
        // Creates the entry at the label's first reading; its empty receivedAt sorts before any
        // time, so that reading is taken.
        auto& reading = summary.readings[label];
        if (reading.receivedAt < latest.receivedAt) reading = latest;
    } else if (kind == "time" && summary.clockAt < latest.receivedAt) {
        const auto received = ParseUtcMicros(latest.receivedAt);
        // Leaves before either clock field is touched, so the offset and its time stay a pair.
        if (!received) return;
        summary.clockAt = latest.receivedAt;
        // Seconds the device sent minus seconds of receipt: 1000 received at 998.4 gives +1.6, a
        // device ahead of the server.
        summary.clockOffset =
            static_cast<double>(latest.value) - static_cast<double>(*received) / 1e6;
    }
}

void SortChannels(DeviceSummary& summary) {
    std::sort(summary.channels.begin(), summary.channels.end(),
              [](const ChannelTally& a, const ChannelTally& b) {
                  // Messages without a channel go last, the others by number: none, 2, 0 becomes
                  // 0, 2, none. The hash map would otherwise leave the order to chance.
                  if (a.channel.has_value() != b.channel.has_value()) {
                      return a.channel.has_value();
                  }
                  return a.channel < b.channel;
              });
}

// Any store, through its Read: one pass in the store's order, whose last row of a group is its
// latest.
std::vector<DeviceSummary> SummarizeRows(MessageStore& store) {
    struct Group {
        std::string device;
        std::optional<int> channel;
        std::string kind;
        std::string label;
        bool valid = false;
        std::int64_t rows = 0;
        std::optional<LatestValue> latest;
    };
    std::unordered_map<std::string, Group> groups;
    std::map<std::string, DeviceSummary> byDevice;
    std::string key;
    store.Read({}, [&](const MessageRow& row) {
        // The zero bytes keep neighbouring fields apart, so "ab" with "c" and "a" with "bc"
        // differ. A missing channel or label is written as the byte 1, which keeps a missing label
        // distinct from an empty one. The string is declared outside the callback to reuse its
        // memory.
        key = row.device;
        key += '\0';
        key += row.channel ? std::to_string(*row.channel) : "\x01";
        key += '\0' + row.kind + '\0' + (row.label ? *row.label : "\x01") + '\0';
        key += row.valid ? '1' : '0';
        auto [it, fresh] = groups.try_emplace(key);
        Group& group = it->second;
        if (fresh) {
            group = Group{row.device, row.channel, row.kind,    row.label.value_or(""),
                          row.valid,  0,           std::nullopt};
        }
        ++group.rows;
        if (row.value) {
            // Each row with a value replaces the one before, so the last one read remains; a row
            // without a value leaves it alone.
            group.latest = LatestValue{*row.value, row.receivedAt, std::nullopt, std::nullopt};
            if (row.scaled && row.unit) {
                group.latest->scaled = row.scaled;
                group.latest->unit = row.unit;
            }
        }
        DeviceSummary& summary = byDevice[row.device];
        // The empty test is needed because an empty text sorts before every time and would never
        // be replaced. lastSeen below needs none for the same reason.
        if (summary.firstStored.empty() || row.receivedAt < summary.firstStored) {
            summary.firstStored = row.receivedAt;
        }
        if (summary.lastSeen < row.receivedAt) summary.lastSeen = row.receivedAt;
    });
    for (const auto& entry : groups) {
        const Group& group = entry.second;
        DeviceSummary& summary = byDevice[group.device];
        summary.device = group.device;
        AddToChannel(summary, group.channel, group.rows, group.valid);
        // Values of invalid messages are counted but never shown as the latest.
        if (group.valid && group.latest)
            TakeLatest(summary, group.kind, group.label, *group.latest);
    }
    std::vector<DeviceSummary> devices;
    // byDevice is an ordered map, so the devices come out sorted by their text.
    for (auto& entry : byDevice) {
        SortChannels(entry.second);
        devices.push_back(std::move(entry.second));
    }
    return devices;
}

// The first and last receive time of rows, as a scan's column gives them: integer
// microseconds (compact rows) or received_at texts, which compare as the times do.
struct RowSpan {
    // While false, the other fields hold nothing yet; without it the initial 0 would pass for the
    // earliest time.
    bool any = false;
    std::int64_t first = 0, last = 0;
    std::string firstText, lastText;

    // Fills the integer pair or the text pair, according to the column's type in this row. The
    // reader must then ask for the same form through compact.
    void Add(sqlite3_stmt* s, int column) {
        if (sqlite3_column_type(s, column) == SQLITE_INTEGER) {
            const std::int64_t at = sqlite3_column_int64(s, column);
            first = any ? std::min(first, at) : at;
            last = any ? std::max(last, at) : at;
        } else {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
            const std::string_view at(text ? text : "",
                                      static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
            if (!any || at < firstText) firstText = at;
            if (!any || lastText < at) lastText = at;
        }
        // Set last, since the comparisons above need to know whether an earlier row was there.
        any = true;
    }
    // Merges another group's span into the device's. An empty one is skipped, as its zeros and
    // empty texts are not times. Both pairs are merged; the one not in use just compares equal.
    void Add(const RowSpan& other) {
        if (!other.any) return;
        first = any ? std::min(first, other.first) : other.first;
        last = any ? std::max(last, other.last) : other.last;
        if (!any || other.firstText < firstText) firstText = other.firstText;
        if (!any || lastText < other.lastText) lastText = other.lastText;
        any = true;
    }
    // received_at of the first and last; "" when there were none.
    std::string FirstText(bool compact) const {
        return !any ? "" : compact ? FormatUtcMicros(first) : firstText;
    }
    std::string LastText(bool compact) const {
        return !any ? "" : compact ? FormatUtcMicros(last) : lastText;
    }
};

}  // namespace

std::vector<DeviceSummary> Summarize(MessageStore& store) {
    // Only SqliteStore offers the handle and the chunks used below.
    auto* sqlite = dynamic_cast<SqliteStore*>(&store);
    if (sqlite == nullptr) return SummarizeRows(store);
    sqlite3* db = sqlite->Handle();
    const SqliteRows& rows = sqlite->Rows();
    const std::string from = rows.From();
    // One pass in the table's own order, counted in a hash map: SQLite's GROUP BY over these
    // five columns sorts every row first, which takes several times as long on a large table.
    struct Group {
        std::string device;
        std::optional<int> channel;
        std::string kind;
        std::string label;
        bool valid = false;
        std::int64_t rows = 0;
        std::int64_t lastId = 0;     // the group's latest row
        std::int64_t lastChunk = 0;  // the chunk that holds it, or 0 for a row
        RowSpan span;                // of its rows
    };
    std::unordered_map<std::string, Group> groups;
    // The group of a scan's row whose first five columns are device, channel, kind, label and
    // valid; key is the caller's buffer.
    const auto groupOf = [&groups](sqlite3_stmt* s, std::string& key) -> Group& {
        key.clear();
        // Same key rule as in SummarizeRows: NULL becomes the byte 1 and a zero byte ends each
        // field. Channel and valid are read as text too, so rows and chunks with equal columns
        // meet in one group.
        for (const int column : {0, 1, 2, 3, 4}) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
            key.append(text ? text : "\x01", text ? sqlite3_column_bytes(s, column) : 1);
            key += '\0';
        }
        auto [it, fresh] = groups.try_emplace(key);
        Group& group = it->second;
        // The fields are the same for the whole group, so its first row fills them; later rows pay
        // only for the key.
        if (fresh) {
            group.device = Text(s, 0);
            if (sqlite3_column_type(s, 1) != SQLITE_NULL) group.channel = sqlite3_column_int(s, 1);
            group.kind = Text(s, 2);
            group.label = Text(s, 3);
            group.valid = sqlite3_column_int(s, 4) != 0;
        }
        return group;
    };
    // One read transaction: a row packed meanwhile is counted once.
    Exec(db, "BEGIN");
    struct Ender {
        sqlite3* db;
        // Ends the transaction on each way out, also when a Step throws. The statements below are
        // declared later and so are finalized before this runs. The result is ignored because a
        // destructor must not throw.
        ~Ender() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
    } ender{db};
    {
        Statement scan = Prepare(db, ("SELECT device, channel, kind, label, valid, id, " +
                                      std::string(rows.Time()) + " FROM " + from)
                                         .c_str());
        sqlite3_stmt* s = scan.get();
        std::string key;
        while (Step(db, s)) {
            Group& group = groupOf(s, key);
            ++group.rows;
            // Overwritten by each row, so the last one scanned stays; with the scan in id order
            // that is the group's highest id.
            group.lastId = sqlite3_column_int64(s, 5);
            group.span.Add(s, 6);
        }
    }
    // The packed messages: every chunk is of valid messages of one group.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> chunkSpans;  // by device
    if (sqlite->HasChunks()) {
        // The constant 1 stands where the row scan has valid, so a chunk joins the group of the
        // valid rows like it. Chunks without a payload add neither to the counts nor to the times.
        Statement scan = Prepare(db,
                                 "SELECT device, channel, kind, label, 1, id, count, last_id, "
                                 "first_us, last_us FROM chunks WHERE payload IS NOT NULL");
        sqlite3_stmt* s = scan.get();
        std::string key;
        while (Step(db, s)) {
            Group& group = groupOf(s, key);
            group.rows += sqlite3_column_int64(s, 6);
            // Decides whether the latest message is a row or packed. With row 120 as the latest, a
            // chunk ending at 90 changes nothing, while one ending at 150 takes over and sets
            // lastChunk. Chunks are compared with each other the same way, so their order does not
            // matter.
            if (sqlite3_column_int64(s, 7) > group.lastId) {
                group.lastId = sqlite3_column_int64(s, 7);
                group.lastChunk = sqlite3_column_int64(s, 5);
            }
            const std::int64_t first = sqlite3_column_int64(s, 8);
            const std::int64_t last = sqlite3_column_int64(s, 9);
            auto [span, added] = chunkSpans.try_emplace(group.device, first, last);
            // For a device already present, try_emplace changes nothing, so the span is widened
            // here: 10..20 and then 5..15 gives 5..20.
            if (!added) {
                span->second.first = std::min(span->second.first, first);
                span->second.second = std::max(span->second.second, last);
            }
        }
    }
    Statement chunkOf =
        Prepare(db, sqlite->HasChunks()
                        ? "SELECT device, peer, channel, kind, label, unit, cal_scale, cal_offset, "
                          "first_us, payload FROM chunks WHERE id = ?1"
                        : "SELECT 1");

    std::map<std::string, DeviceSummary> byDevice;
    // A database of an earlier version has no readings in units.
    Statement latestRow =
        Prepare(db, ((sqlite->HasUnits() ? "SELECT value, received_at, scaled, unit FROM "
                                         : "SELECT value, received_at, NULL, NULL FROM ") +
                     from + " WHERE id = ?1")
                        .c_str());
    std::map<std::string, RowSpan> spans;  // by device
    for (const auto& entry : groups) {
        const Group& group = entry.second;
        // Done before the skip below, so that invalid messages and the other kinds also count for
        // the first and last time.
        spans[group.device].Add(group.span);
        DeviceSummary& summary = byDevice[group.device];
        summary.device = group.device;
        AddToChannel(summary, group.channel, group.rows, group.valid);
        // TakeLatest ignores the other kinds, so their lookup is spared.
        const bool wanted =
            group.kind == "count" || group.kind == "reading" || group.kind == "time";
        if (!group.valid || !wanted) continue;
        if (group.lastChunk != 0) {
            sqlite3_stmt* c = chunkOf.get();
            // The statement serves many groups, and SQLite refuses a new binding on one that has
            // been stepped until it is reset.
            sqlite3_reset(c);
            sqlite3_bind_int64(c, 1, group.lastChunk);
            if (!Step(db, c)) continue;
            ChunkKey key;
            key.device = Text(c, 0);
            key.peer = Text(c, 1);
            key.channel = sqlite3_column_int(c, 2);
            key.kind = Text(c, 3);
            if (sqlite3_column_type(c, 4) != SQLITE_NULL) key.label = Text(c, 4);
            if (sqlite3_column_type(c, 5) != SQLITE_NULL) key.unit = Text(c, 5);
            key.scale = sqlite3_column_double(c, 6);
            key.offset = sqlite3_column_double(c, 7);
            const auto* blob = static_cast<const char*>(sqlite3_column_blob(c, 9));
            const auto samples = DecodeSamples(
                key.kind,
                std::string(blob ? blob : "", static_cast<std::size_t>(sqlite3_column_bytes(c, 9))),
                group.lastChunk, sqlite3_column_int64(c, 8));
            // Without samples there is no latest value to show, but the group's messages stay
            // counted.
            if (samples.empty()) continue;
            // The latest value is taken from the last decoded sample, rebuilt into a row so that
            // it has the same fields as one that was never packed.
            const MessageRow row = Rebuild(key, samples.back());
            LatestValue latest{*row.value, row.receivedAt, row.scaled, row.unit};
            TakeLatest(summary, group.kind, group.label, latest);
            continue;
        }
        sqlite3_stmt* s = latestRow.get();
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, group.lastId);
        if (!Step(db, s) || sqlite3_column_type(s, 0) == SQLITE_NULL) continue;
        LatestValue latest{sqlite3_column_int64(s, 0), Text(s, 1), std::nullopt, std::nullopt};
        // A scaled value means nothing without its unit, so both are taken or neither. The query
        // without units selects two NULLs and ends up here as neither.
        if (sqlite3_column_type(s, 2) != SQLITE_NULL && sqlite3_column_type(s, 3) != SQLITE_NULL) {
            latest.scaled = sqlite3_column_double(s, 2);
            latest.unit = Text(s, 3);
        }
        TakeLatest(summary, group.kind, group.label, latest);
    }

    std::vector<DeviceSummary> devices;
    for (auto& entry : byDevice) {
        DeviceSummary& summary = entry.second;
        SortChannels(summary);
        // The first and last row of each device, from the one scan: a query a device would
        // read the whole table again for each.
        const RowSpan& span = spans[summary.device];
        // Empty for a device whose messages are all packed; the chunk times below then fill it in.
        summary.firstStored = span.FirstText(rows.IsCompact());
        summary.lastSeen = span.LastText(rows.IsCompact());
        const auto packed = chunkSpans.find(summary.device);
        if (packed != chunkSpans.end()) {
            // Formatted first, because the rows' times are texts by now and the two are compared
            // as texts.
            const std::string first = FormatUtcMicros(packed->second.first);
            const std::string last = FormatUtcMicros(packed->second.second);
            // An empty text would count as earlier than the chunk's time and stay, hence the
            // separate test.
            if (summary.firstStored.empty() || first < summary.firstStored) {
                summary.firstStored = first;
            }
            if (summary.lastSeen < last) summary.lastSeen = last;
        }
        devices.push_back(std::move(summary));
    }
    return devices;
}

std::string FormatStoredCounts(const MessageStore::StoredCounts& counts) {
    const auto n = [](std::int64_t v) { return std::to_string(v); };
    // Rows and packed messages do not overlap, so the total is their sum, and waiting is a part of
    // rows. With 120 rows, 1000 packed and 100 waiting it says 1120 messages, 120 rows, 100 not
    // packed yet and 20 others.
    std::string out = "storage: " + n(counts.rows + counts.packed) + " messages, " +
                      n(counts.packed) + " packed in " + n(counts.chunks) + " chunks, " +
                      n(counts.rows) + " rows (" + n(counts.waiting) +
                      " counts, times and readings not packed yet, " +
                      n(counts.rows - counts.waiting) + " other messages that stay rows)";
    // Deleted messages are not in the total above, so they get a clause of their own, left out
    // when there are no summaries.
    if (counts.summaries > 0) {
        out += "; summaries of " + n(counts.summarized) + " deleted messages in " +
               n(counts.summaries) + " chunks";
    }
    return out + "\n";
}

std::string FormatSummary(const std::vector<DeviceSummary>& devices, const DeviceNames& names) {
    if (devices.empty()) return "no messages stored\n";
    std::string out;
    char number[64];
    for (const DeviceSummary& d : devices) {
        // Puts an empty line between devices, none before the first.
        if (!out.empty()) out += '\n';
        out += "device " + names.Shown(d.device, d.device) + "\n";
        auto line = [&out](const std::string& key, const std::string& value,
                           const std::string& at = std::string()) {
            // The value is padded only when a time follows, so lines without one have no trailing
            // spaces.
            out += "  " + Pad(key, 16) + (at.empty() ? value : Pad(value, 24) + "at " + at);
            out += '\n';
        };
        line("first stored", d.firstStored);
        line("last seen", d.lastSeen);
        line("latest count", d.count ? std::to_string(d.count->value) : "none",
             d.count ? d.count->receivedAt : std::string());
        for (const auto& [label, reading] : d.readings) {
            line(label, ReadingText(reading.value, reading.scaled, reading.unit),
                 reading.receivedAt);
        }
        if (d.clockOffset) {
            // The device sends whole seconds: its clock lies between the second it sent and the
            // next, a band 1 s wide, and is in step when that band holds 0.
            const double low = *d.clockOffset;
            const double high = low + 1;
            // An offset of -0.4 gives the band -0.4..+0.6, which holds 0: in step. +1.6 gives
            // +1.6..+2.6, ahead; -2.5 gives -2.5..-1.5, behind.
            std::snprintf(number, sizeof number, "%+.1f..%+.1f s (%s)", low, high,
                          low > 0    ? "device ahead"
                          : high < 0 ? "device behind"
                                     : "in step");
            line("clock offset", number, d.clockAt);
        } else {
            line("clock offset", "no time message");
        }
        // The same widths as in the rows below, which keeps the table aligned; change them
        // together.
        out += "  " + Pad("channel", 10) + PadLeft("messages", 10) + PadLeft("invalid", 10) + "\n";
        for (const ChannelTally& tally : d.channels) {
            out += "  " + Pad(tally.channel ? "ch" + std::to_string(*tally.channel) : "none", 10) +
                   PadLeft(std::to_string(tally.messages), 10) +
                   PadLeft(std::to_string(tally.invalid), 10) + "\n";
        }
        out += "  " + Pad("all", 10) + PadLeft(std::to_string(d.messages), 10) +
               PadLeft(std::to_string(d.invalid), 10) + "\n";
    }
    return out;
}

}  // namespace quorvel::server
