/*
 * Cuts a connection's bytes into messages and hands each to store_ as a row. Feed passes chunks to
 * the framer, which calls OnFrame; the first frame must be the greeting that sets channel_, and
 * later ones go through CheckMessage for that channel. An over-long frame or an unknown greeting
 * stops the stream, while an invalid message is stored with its fault and reading goes on. End
 * turns what is still open into a last row. BoundaryPrefix and StopTake change nothing: they only
 * work out how many bytes to feed next.
 */
#include "ingest/ConnectionReader.h"

#include "common/Log.h"
#include "wire/Checks.h"
#include "wire/Escape.h"
#include "wire/ProxyHeader.h"

namespace quorvel::server {

namespace {

std::string Quoted(std::string_view bytes) { return "\"" + EscapeBytes(bytes) + "\""; }

}  // namespace

// peer_ is set before shownPeer_, in the order of their declaration, so the fallback reads the
// member: the parameter peer has been moved from by then.
ConnectionReader::ConnectionReader(std::string peer, std::string device, RowSink store, LogSink log,
                                   std::string shownPeer)
    : peer_(std::move(peer)),
      shownPeer_(shownPeer.empty() ? peer_ : std::move(shownPeer)),
      device_(std::move(device)),
      store_(std::move(store)),
      log_(std::move(log)) {}

void ConnectionReader::NameClient(std::string peer, std::string device, std::string shownPeer) {
    peer_ = std::move(peer);
    device_ = std::move(device);
    shownPeer_ = std::move(shownPeer);
}

void ConnectionReader::Log(const std::string& text) const {
    std::string line = "peer " + shownPeer_;
    if (channel_) line += " channel " + std::to_string(*channel_);
    log_(line + ": " + text);
}

bool ConnectionReader::Feed(std::string_view chunk) {
    if (chunk.empty()) return !framer_.Stopped();
    // Remembered so that the ignored bytes are logged once, for the chunk that stopped the stream,
    // not for each chunk fed after it.
    const bool wasStopped = framer_.Stopped();
    framer_.Feed(chunk, [this](const Frame& frame) { return OnFrame(frame); });
    if (framer_.Stopped() && !wasStopped && framer_.Discarded() > 0) {
        Log("ignored " + std::to_string(framer_.Discarded()) + " bytes after the fault");
    }
    return !framer_.Stopped();
}

std::size_t ConnectionReader::BoundaryPrefix(std::string_view next) const {
    if (framer_.Stopped()) return next.size();
    const std::size_t lastNul = next.rfind('\0');
    // Length of the message left open after next. Pending bytes count only when next has no NUL:
    // with "ab\0cd" the open part is the 2 bytes after the NUL and 3 are taken, whatever was
    // pending.
    const std::size_t open = lastNul == std::string_view::npos ? PendingBytes() + next.size()
                                                               : next.size() - lastNul - 1;
    // So many bytes without a NUL make an over-long fault, which ends the stream.
    if (open >= kMaxFrameBytes) return next.size();
    return lastNul == std::string_view::npos ? 0 : lastNul + 1;
}

std::size_t ConnectionReader::StopTake(std::string_view next, std::size_t left) const {
    // With nothing left to take, only the begun message is finished: the cut at the first NUL
    // keeps whole messages behind it from being taken too.
    if (left == 0) {
        if (PendingBytes() == 0) return 0;
        const std::size_t nul = next.find('\0');
        if (nul != std::string_view::npos) next = next.substr(0, nul + 1);
    } else if (next.size() > left) {
        // The last of what the stop may take: on to the end of the message it cuts.
        const std::size_t nul = next.find('\0', left - 1);
        // With left 4 and "ab\0cd\0ef" the search starts at index 3 and finds the NUL at 5, so 6
        // bytes are taken. Without a NUL there, BoundaryPrefix falls back to an earlier one.
        if (nul != std::string_view::npos) next = next.substr(0, nul + 1);
    }
    return BoundaryPrefix(next);
}

MessageRow ConnectionReader::NewRow(std::string_view raw) const {
    MessageRow row;
    row.receivedAt = NowUtcText();
    row.device = device_;
    row.peer = peer_;
    row.channel = channel_;
    row.raw = std::string(raw);
    return row;
}

bool ConnectionReader::OnFrame(const Frame& frame) {
    ++messages_;
    MessageRow row = NewRow(frame.bytes);
    if (frame.type == FrameType::kOverLong) {
        row.kind = "over-long";
        row.fault = "no NUL within " + std::to_string(kMaxFrameBytes) + " bytes";
        Log("framing error, " + *row.fault + ": " + Quoted(frame.bytes));
        stopReason_ = "closing after a framing error";
        framingFault_ = true;
        store_(std::move(row));
        return false;
    }
    if (!channel_) {
        channel_ = ParseGreeting(frame.bytes);
        if (!channel_ && LooksLikeProxyHeader(frame.bytes)) {
            // A balancer's header: its client would be taken for the balancer.
            row.kind = "unknown-greeting";
            row.fault = "a PROXY protocol header, but the server runs without --proxy-protocol";
            Log("refused: " + *row.fault + ": " + Quoted(frame.bytes));
            stopReason_ = "closing after a PROXY header";
            store_(std::move(row));
            return false;
        }
        if (!channel_) {
            row.kind = "unknown-greeting";
            row.fault = "unknown greeting";
            Log("unknown greeting " + Quoted(frame.bytes));
            stopReason_ = "closing after an unknown greeting";
            store_(std::move(row));
            return false;
        }
        // NewRow ran before the greeting was parsed, so the row's channel is still empty and is
        // set here.
        row.channel = channel_;
        row.kind = "greeting";
        row.valid = true;
        Log("greeting " + Quoted(frame.bytes));
        store_(std::move(row));
        return true;
    }
    CheckedMessage checked = CheckMessage(*channel_, frame.bytes);
    // Reads checked.fault, so it must stay ahead of the move into row below.
    if (!checked.valid) Log("invalid message " + Quoted(frame.bytes) + ": " + checked.fault);
    row.kind = std::move(checked.kind);
    row.label = std::move(checked.label);
    row.value = checked.value;
    row.instant = std::move(checked.instant);
    row.valid = checked.valid;
    if (!checked.valid) row.fault = std::move(checked.fault);
    store_(std::move(row));
    return true;
}

void ConnectionReader::End(StreamEnd how, const std::string& noGreetingFault) {
    // A stream that ends at a message boundary leaves no row and adds nothing to messages_.
    if (framer_.Pending().empty()) return;
    MessageRow row = NewRow(framer_.TakePending());
    switch (how) {
        case StreamEnd::kPeer:
            row.kind = "unterminated";
            row.fault = "connection ended inside a message";
            Log("connection ended inside a message " + Quoted(row.raw));
            break;
        case StreamEnd::kNoGreeting:
            row.kind = "unterminated";
            row.fault = noGreetingFault;
            Log("greeting not finished in time " + Quoted(row.raw));
            break;
        case StreamEnd::kServerStop:
            row.kind = "cut-by-stop";
            row.fault = "the server stopped before the message's NUL came";
            Log("the stop cut a message " + Quoted(row.raw));
            break;
    }
    ++messages_;
    store_(std::move(row));
}

}  // namespace quorvel::server
