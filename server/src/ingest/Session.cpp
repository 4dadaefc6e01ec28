/*
 * Carries one connection from its first byte to its close: bytes read from the socket pass through
 * an optional PROXY header, then into reader_, which hands finished rows to the host's Store. In
 * normal running ReadMore and OnRead alternate, with one read outstanding at a time. A stop
 * replaces that loop with DrainStep, which peeks at the kernel's buffer and takes a bounded
 * amount. Both ways end in Close, which acts once and finally tells the host to forget the
 * session. Pending handlers hold a shared_ptr, so the object outlives each wait.
 */
#include "ingest/Session.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/Log.h"
#include "wire/Address.h"

namespace quorvel::server {

namespace {

std::string Describe(const asio::error_code& error) {
    if (error == asio::error::eof) return "closed by peer";
    if (error == asio::error::connection_reset) return "reset by peer";
    if (error == asio::error::timed_out) return "timed out (no keepalive answer)";
    return "read failed: " + error.message();
}

// Picks the cause from the same cases as Describe; callers pass one error to both, so a case added
// to one belongs in the other too.
CloseCause CauseOf(const asio::error_code& error) {
    if (error == asio::error::eof) return CloseCause::kPeerClosed;
    if (error == asio::error::connection_reset) return CloseCause::kPeerReset;
    if (error == asio::error::timed_out) return CloseCause::kTimedOut;
    return CloseCause::kReadError;
}

// "10 s", "0.5 s".
std::string SecondsText(std::chrono::milliseconds time) {
    // The cast comes before the division, so 1500 ms gives "1.5 s" and not a truncated 1; %g drops
    // trailing zeros.
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(time.count()) / 1000);
    return text;
}

// Bytes the kernel holds for this socket. A failed ioctl counts as 0, and a negative count never
// reaches the cast, which would make it huge.
std::size_t UnreadBytes(int fd) {
    int queued = 0;
    return ioctl(fd, FIONREAD, &queued) == 0 && queued > 0 ? static_cast<std::size_t>(queued) : 0;
}

}  // namespace

// reader_ is built from remote_ and device_, and timer_ from socket_, so the class must declare
// those before their users. With the name "lab" the reader's label is "lab (endpoint)"; without a
// name it is empty.
Session::Session(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote,
                 SessionHost& host, const std::string& name)
    : socket_(std::move(socket)),
      host_(host),
      device_(Unmapped(remote.address()).to_string()),
      remote_(EndpointText(remote)),
      reader_(
          remote_, device_, [this](MessageRow row) { host_.Store(std::move(row)); },
          [](const std::string& line) { LogLine(line); },
          name.empty() ? std::string() : name + " (" + remote_ + ")"),
      timer_(socket_.get_executor()) {
    // An engaged proxyHeader_ means the header is still awaited; it is emptied once the header has
    // been parsed.
    if (host_.ExpectsProxyHeader()) proxyHeader_.emplace();
}

// Needs a shared_ptr to own the session already, since shared_from_this fails otherwise; this work
// therefore can't move into the constructor.
void Session::Start() {
    reader_.Log("connected");
    if (host_.GreetingTimeout().count() > 0) {
        timer_.expires_after(host_.GreetingTimeout());
        timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (!error) self->OnGreetingTimeout();
        });
    }
    ReadMore();
}

// While the host has paused reading, no read is started: unread bytes pile up in the kernel and
// TCP slows the peer. ResumeReading picks the loop up again.
void Session::ReadMore() {
    if (host_.ReadingPaused()) {
        host_.ResumeLater(shared_from_this());
        return;
    }
    reading_ = true;
    socket_.async_read_some(
        asio::buffer(buffer_),
        [self = shared_from_this()](const asio::error_code& error, std::size_t bytes) {
            self->OnRead(error, bytes);
        });
}

// The bytes are fed before the error is looked at, so data that arrives together with an error
// still counts. closed_ is checked again after the header, because a bad header or a refused
// client closes the session there.
void Session::OnRead(const asio::error_code& error, std::size_t bytes) {
    reading_ = false;
    if (closed_) return;
    std::string_view chunk(buffer_.data(), bytes);
    if (proxyHeader_ && !chunk.empty()) {
        chunk = TakeProxyHeader(chunk);
        if (closed_) return;
    }
    if (!reader_.Feed(chunk)) {
        CloseAfterFault();
        return;
    }
    if (reader_.Greeted()) timer_.cancel();
    // operation_aborted here is the mark of Shutdown's cancel, not a failure, so it leads into the
    // drain, as does a read that finished normally just before.
    if (host_.Stopping()) {
        if (error && error != asio::error::operation_aborted) {
            Close(Describe(error), StreamEnd::kPeer, CauseOf(error));
        } else {
            DrainStep();
        }
    } else if (error) {
        Close(Describe(error), StreamEnd::kPeer, CauseOf(error));
    } else if (!host_.StopRequested()) {
        ReadMore();
    }
    // Else the stop is on its way: the session waits for its Shutdown, so that the
    // loop's queue runs dry and the stop comes at once.
}

void Session::ResumeReading() {
    // The reading_ test keeps a second read from being started into the same buffer_.
    if (closed_ || reading_ || host_.StopRequested()) return;
    ReadMore();
}

void Session::OnGreetingTimeout() {
    // Cancelling a timer can't recall a handler already queued, so the state is tested again here.
    if (closed_ || reader_.Greeted() || host_.Stopping()) return;
    const std::string why = (proxyHeader_ ? "no PROXY header within " : "no greeting within ") +
                            SecondsText(host_.GreetingTimeout());
    Close(why, StreamEnd::kNoGreeting, CloseCause::kGreetingTimeout);
}

void Session::Shutdown() {
    if (closed_) return;
    timer_.cancel();
    if (reading_) {
        // The pending read ends with operation_aborted, or brings its bytes first;
        // OnRead then goes on with the drain, in order.
        asio::error_code ignored;
        socket_.cancel(ignored);
    } else {
        // Posted, not called: DrainStep may close the session and so call the host's Forget, which
        // must not happen inside the host's own call to Shutdown.
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->DrainStep(); });
    }
}

// One step of the stop's drain: looks at what the kernel holds without taking it, takes
// it up to a message boundary, and comes back after the other sessions had their turn.
void Session::DrainStep() {
    if (closed_) return;
    const int fd = socket_.native_handle();
    // The budget is fixed at the first step: what the kernel holds at that moment. A peer that
    // goes on sending can't prolong the stop.
    if (!draining_) {
        draining_ = true;
        drainLeft_ = UnreadBytes(fd);
    }
    const ssize_t seen = ::recv(fd, buffer_.data(), buffer_.size(), MSG_PEEK | MSG_DONTWAIT);
    if (seen == 0) {
        Close("closed by peer", StreamEnd::kPeer, CloseCause::kPeerClosed);
        return;
    }
    if (seen < 0) {
        // Nothing is queued at present. Between messages the session closes at once; with part of
        // a message held it waits, as long as the host allows.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            if (reader_.PendingBytes() == 0 || !AwaitRest()) {
                Close("server stopping", StreamEnd::kServerStop, CloseCause::kServerStopping);
            }
        } else {
            const asio::error_code error(errno, asio::system_category());
            Close(Describe(error), StreamEnd::kPeer, CauseOf(error));
        }
        return;
    }
    if (proxyHeader_) {
        DrainProxyHeader(fd, static_cast<std::size_t>(seen));
        return;
    }
    // Once the budget is spent or the host's time is up, left is 0 and this step is the last one:
    // whatever StopTake still grants is read, then the session closes.
    const std::size_t left = host_.DrainAllowed() ? drainLeft_ : 0;
    const std::size_t take =
        reader_.StopTake(std::string_view(buffer_.data(), static_cast<std::size_t>(seen)), left);
    if (take == 0) {
        if (reader_.PendingBytes() > 0 && AwaitRest()) return;
        Close("server stopping", StreamEnd::kServerStop, CloseCause::kServerStopping);
        return;
    }
    // Removes the bytes just peeked at, but only take of them. Those beyond stay in the kernel,
    // where Close counts them as unread.
    const ssize_t got = ::recv(fd, buffer_.data(), take, MSG_DONTWAIT);
    if (got <= 0) {
        Close("server stopping", StreamEnd::kServerStop, CloseCause::kServerStopping);
        return;
    }
    // Bytes that came after the budget was fixed can make got the larger: with 100 left and 150
    // read, the min gives 0 where a plain subtraction would wrap around.
    drainLeft_ -= std::min(drainLeft_, static_cast<std::size_t>(got));
    if (!reader_.Feed(std::string_view(buffer_.data(), static_cast<std::size_t>(got)))) {
        CloseAfterFault();
        return;
    }
    if (left == 0) {
        Close("server stopping", StreamEnd::kServerStop, CloseCause::kServerStopping);
        return;
    }
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->DrainStep(); });
}

// Finds the header's end on a copy, because the peeked bytes will be received again and
// proxyHeader_ must see them once. If the header ends at byte 50 of 200, only 50 are taken, and
// the other 150 are left for DrainStep to cut at a message boundary.
void Session::DrainProxyHeader(int fd, std::size_t seen) {
    ProxyHeaderReader trial = *proxyHeader_;
    trial.Feed(std::string_view(buffer_.data(), seen));
    const std::size_t take = trial.Result().state == ProxyState::kParsed ? trial.Consumed() : seen;
    const ssize_t got = ::recv(fd, buffer_.data(), take, MSG_DONTWAIT);
    if (got <= 0) {
        Close("server stopping", StreamEnd::kServerStop, CloseCause::kServerStopping);
        return;
    }
    drainLeft_ -= std::min(drainLeft_, static_cast<std::size_t>(got));
    TakeProxyHeader(std::string_view(buffer_.data(), static_cast<std::size_t>(got)));
    if (closed_) return;
    if (!proxyHeader_) {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->DrainStep(); });
    } else if (!AwaitRest()) {
        Close("server stopping", StreamEnd::kServerStop, CloseCause::kServerStopping);
    }
}

// Returns the part of chunk behind the header, for reader_. Empty can mean that more header is
// needed, that nothing followed it, or that the session was closed, so callers must test closed_
// afterwards.
std::string_view Session::TakeProxyHeader(std::string_view chunk) {
    const ProxyResult& header = proxyHeader_->Feed(chunk);
    if (header.state == ProxyState::kNeedMore) return {};
    if (header.state == ProxyState::kError) {
        reader_.Log("refused: " + header.fault);
        Close("closing after a bad PROXY header", StreamEnd::kPeer, CloseCause::kProxyHeader);
        return {};
    }
    const std::string_view rest = chunk.substr(proxyHeader_->Consumed());
    const std::string version = "PROXY v" + std::to_string(header.version) + " header";
    proxyHeader_.reset();
    if (!header.source) {
        reader_.Log(version +
                    " names no client (LOCAL or UNKNOWN): the balancer's address is the device");
    } else {
        reader_.Log(version + ": client " + EndpointText(*header.source));
    }
    const std::string device =
        header.source ? Unmapped(header.source->address()).to_string() : device_;
    if (std::string why; !host_.AdmitClient(*this, device, &why)) {
        reader_.Log("refused: " + why);
        // The client is outside the allow-list, or its address has its most connections.
        const bool overLimit = why.rfind("not in the allow-list", 0) != 0;
        // The cause hangs on how the host's text begins: rewording "not in the allow-list" in
        // AdmitClient would report such a client as over the limit.
        Close("closing", StreamEnd::kPeer,
              overLimit ? CloseCause::kOverLimit : CloseCause::kRefused);
        return {};
    }
    if (header.source) {
        const std::string peer = EndpointText(*header.source);
        const std::string name = host_.NameOf(device);
        device_ = device;
        reader_.NameClient(peer, device,
                           (name.empty() ? peer : name + " (" + peer + ")") + " via " + remote_);
    }
    return rest;
}

// True means another DrainStep is scheduled and the caller just returns; false means the caller
// must close. timer_ is free for this because Shutdown has cancelled the greeting's wait.
bool Session::AwaitRest() {
    if (!host_.DrainAllowed()) return false;
    // The rest of the message begun has not come yet: look again soon, within the budget.
    timer_.expires_after(std::chrono::milliseconds(20));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
        if (!error) self->DrainStep();
    });
    return true;
}

void Session::CloseAfterFault() {
    Close(reader_.FaultReason(), StreamEnd::kPeer,
          reader_.FramingFault() ? CloseCause::kFramingError : CloseCause::kUnknownGreeting);
}

void Session::Close(const std::string& why, StreamEnd how, CloseCause cause) {
    if (closed_) return;
    // Set before anything else, so that a handler still to run, or a second Close, finds the
    // session ended and does nothing.
    closed_ = true;
    cause_ = cause;
    timer_.cancel();
    if (proxyHeader_ && proxyHeader_->Pending() > 0) {
        reader_.Log("connection ended inside its PROXY header, after " +
                    std::to_string(proxyHeader_->Pending()) + " bytes");
    }
    reader_.End(how, why);
    std::string line = why + "; " + std::to_string(reader_.Messages()) + " messages read";
    if (how == StreamEnd::kServerStop) {
        // Asked while the descriptor is still open; after the close below there would be nothing
        // to query.
        const std::size_t unread = UnreadBytes(socket_.native_handle());
        if (unread > 0) line += ", " + std::to_string(unread) + " bytes received and not read";
    }
    reader_.Log(line);
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // Comes last, as the host may drop its shared_ptr here; the running handler's self then keeps
    // the object alive until it returns.
    host_.Forget(this);
}

}  // namespace quorvel::server
