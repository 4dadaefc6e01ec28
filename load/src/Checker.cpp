/*
 * Matches stored rows to the messages of each connection and turns the result into counts and
 * delays. OrderChecker::Add takes the rows one at a time, keyed by peer: a greeting fixes the
 * channel, and each later row is mapped to a sequence number and compared with the one expected
 * next. At the end of a run, Judge sets these counts against the number sent, and AppendDelays
 * pairs the kept times with the send stamps.
 */
#include "Checker.h"

#include <algorithm>
#include <ctime>

#include "Messages.h"

namespace quorvel::load {

namespace {

// A jump this far ahead is not a gap but a number we never sent; no times are kept for it.
constexpr std::uint64_t kTimedAhead = 1u << 24;

void Keep(std::vector<std::uint32_t>& times, std::uint64_t seq, std::uint32_t at) {
    // Numbers that were passed over are filled with kNoTime, so AppendDelays leaves them out.
    if (seq >= times.size()) times.resize(seq + 1, kNoTime);
    times[seq] = at;
}

}  // namespace

std::uint32_t OrderChecker::Offset(std::int64_t us) const {
    const std::int64_t offset = us - originUs_;
    // Times before the origin become 0, and late ones stop one short of kNoTime, which must keep
    // meaning "not seen".
    if (offset < 0) return 0;
    if (offset >= std::int64_t(kNoTime)) return kNoTime - 1;
    return static_cast<std::uint32_t>(offset);
}

void OrderChecker::Add(const StoredRow& row, std::int64_t visibleUs) {
    ++rows_;
    ConnectionRows& c = connections_[std::string(row.peer)];
    if (row.kind == "greeting") {
        // A second greeting, or one without a channel, is foreign and leaves the channel already
        // set as it was.
        if (c.greeted || !row.channel) {
            ++c.foreign;
            c.inOrder = false;
        } else {
            c.greeted = true;
            c.channel = *row.channel;
            c.greetedAt = Offset(row.receivedUs);
        }
        return;
    }
    const std::optional<std::uint64_t> seq =
        c.greeted && row.valid
            ? SeqOfRow(c.channel, row.label, row.value, c.expected, startSeconds_)
            : std::nullopt;
    if (!seq) {
        ++c.foreign;
        c.inOrder = false;
        return;
    }
    ++c.stored;
    if (*seq < c.expected) {
        c.inOrder = false;  // a repeat, or one that overtook an earlier message
        return;
    }
    // Taken before expected moves on. With 3 expected and 5 arriving, skipped grows by 2 and
    // expected becomes 6; a gap alone does not break the order, but a 3 arriving later does.
    const bool timed = *seq - c.expected < kTimedAhead;
    c.skipped += *seq - c.expected;
    c.expected = *seq + 1;
    if (timed) {
        Keep(c.receivedAt, *seq, Offset(row.receivedUs));
        Keep(c.visibleAt, *seq, Offset(visibleUs));
    }
}

ConnectionVerdict Judge(const ConnectionRows* rows, std::uint64_t sent) {
    ConnectionVerdict v;
    v.sent = sent;
    if (!rows) {
        v.lost = sent;
        return v;
    }
    v.stored = rows->stored;
    // Repeats can push stored above sent, and the unsigned difference would then wrap.
    v.lost = rows->stored < sent ? sent - rows->stored : 0;
    // A number past the last one sent was never ours.
    v.inOrder = rows->inOrder && rows->expected <= sent;
    return v;
}

void AppendDelays(const std::vector<SendStamp>& stamps, std::uint64_t sent,
                  const std::vector<std::uint32_t>& times, std::vector<std::int64_t>& out) {
    if (stamps.empty()) return;
    const std::uint64_t timed = std::min<std::uint64_t>(sent, times.size());
    // Stamps must be in rising seq order; each covers the numbers up to the next one. With stamps
    // at 0 and 682, message 500 is measured from the first.
    std::size_t stamp = 0;
    for (std::uint64_t seq = 0; seq < timed; ++seq) {
        while (stamp + 1 < stamps.size() && stamps[stamp + 1].seq <= seq) ++stamp;
        if (times[seq] != kNoTime) out.push_back(std::int64_t(times[seq]) - stamps[stamp].at);
    }
}

std::optional<std::int64_t> ParseReceivedAt(std::string_view text) {
    // 2024-03-05T13:07:09.123456Z
    // 0123456789012345678901234567
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text.back() != 'Z') {
        return std::nullopt;
    }
    // Yields -1 for a non-digit, which the check below catches even after 1900 or 1 is subtracted.
    auto number = [&](std::size_t at, std::size_t count) {
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    std::tm tm{};
    tm.tm_year = number(0, 4) - 1900;
    tm.tm_mon = number(5, 2) - 1;
    tm.tm_mday = number(8, 2);
    tm.tm_hour = number(11, 2);
    tm.tm_min = number(14, 2);
    tm.tm_sec = number(17, 2);
    if (tm.tm_year < 0 || tm.tm_mon < 0 || tm.tm_mday < 0 || tm.tm_hour < 0 || tm.tm_min < 0 ||
        tm.tm_sec < 0) {
        return std::nullopt;
    }
    std::int64_t micros = 0;
    if (text.size() > 20) {
        if (text[19] != '.') return std::nullopt;
        const std::string_view fraction = text.substr(20, text.size() - 21);
        if (fraction.empty() || fraction.size() > 9) return std::nullopt;
        // Each digit is worth a tenth of the one before: ".5" gives 500000. The seventh digit gets
        // scale 0, so anything finer than a microsecond is dropped.
        std::int64_t scale = 1000000;
        for (const char ch : fraction) {
            if (ch < '0' || ch > '9') return std::nullopt;
            scale /= 10;
            micros += (ch - '0') * scale;
            if (scale == 0) break;
        }
    } else if (text.size() != 20) {
        return std::nullopt;
    }
    // timegm reads the fields as UTC, whatever the local time zone is.
    return std::int64_t(timegm(&tm)) * 1000000 + micros;
}

}  // namespace quorvel::load
