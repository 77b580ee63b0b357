#include "adb/client/connection.hpp"

#include <algorithm>
#include <utility>

namespace kestrova::adb::client {
namespace {

using support::ErrorKind;

// What we tell the device of ourselves: the features the bridge's services use. No NUL at
// the end: adbd would keep it as part of the last feature's name.
constexpr std::string_view kHostBanner = "host::features=shell_v2,cmd";
// Before the device accepted us it sends nothing larger than its banner, which adb caps at
// 4 KiB: a larger message is not an ADB device speaking.
constexpr std::uint32_t kHandshakePayloadLimit = 4096;
// adbd never offers less; a device that does would make us send a byte at a time.
constexpr std::uint32_t kSmallestMaxPayload = 4096;
// A device must not send a stream's next WRTE before we acknowledged the last one.
constexpr std::string_view kFlowBroken = "the Fire TV wrote again before its last write was taken";
constexpr std::string_view kUnknownStream = "the Fire TV used a stream that was never opened";
constexpr std::string_view kStartedOver = "the Fire TV started the connection over";
constexpr std::string_view kWantsTLS =
    "the Fire TV asks for an encrypted, paired connection (Wireless debugging)";
constexpr std::string_view kTinyPayload = "the Fire TV accepts too little data per message";
constexpr std::string_view kServiceRefused = "the Fire TV refused the service";

// How many messages a kept connection may hold for us between operations, and how long the
// rest of one may take to arrive, before it counts as broken.
constexpr int kMostLateMessages = 64;
constexpr auto kLateMessageLimit = std::chrono::seconds(2);

// When a stream or a close has to be sent while nothing else bounds it (a Stream going out
// of scope), the device gets this long to take it.
constexpr auto kCloseLimit = std::chrono::seconds(2);

}  // namespace

Connection::~Connection() { close(); }

void Connection::close() {
  if (!broken_) broken_ = support::Error(std::string(kConnectionClosed), ErrorKind::tvDropped);
  transport_.close();
}

bool Connection::alive() {
  // What came since the last operation (a late close of one of its streams, say) is taken
  // first: only behind it can the device's own close be seen.
  for (int taken = 0; !broken_ && taken < kMostLateMessages; ++taken) {
    switch (transport_.peek()) {
      case Transport::Waiting::nothing:
        return true;
      case Transport::Waiting::closed:
        (void)fail(support::Error(std::string(kConnectionClosed), ErrorKind::tvDropped));
        return false;
      case Transport::Waiting::data: {
        // Before the device accepted us, what waits is the handshake going on (the user
        // answered the prompt): awaitApproval takes it.
        if (!connected_) return true;
        // A message under way arrives whole at once; one that does not is no live device.
        auto limit = support::withDeadline(support::Context::background(), kLateMessageLimit);
        if (!pump(limit)) return false;
        break;
      }
    }
  }
  return !broken_;
}

support::Status Connection::fail(support::Error e) {
  if (!broken_) broken_ = std::move(e);
  transport_.close();
  return support::fail(*broken_);
}

std::size_t Connection::maxWrite() const {
  return std::min<std::size_t>(device_.maxPayload ? device_.maxPayload : 4096, wire::kMaxPayload);
}

support::Status Connection::send(const support::Context& ctx, std::uint32_t command,
                                 std::uint32_t arg0, std::uint32_t arg1, std::string_view payload) {
  if (broken_) return support::fail(*broken_);
  auto head = wire::encodeHeader(command, arg0, arg1, payload);
  auto sent = transport_.write(ctx, std::string_view(head.data(), head.size()), payload);
  if (!sent) return fail(sent.error());
  return {};
}

support::Result<Connection::Message> Connection::receive(const support::Context& ctx) {
  if (broken_) return support::fail(*broken_);
  char head[wire::kHeaderSize];
  bool untouched = false;
  if (auto got = transport_.read(ctx, head, sizeof head, &untouched); !got) {
    // Our own limit ended a wait in which nothing came: the connection is as it was (a
    // prompt still open, say) and may be waited on again.
    if (untouched && ctx.done()) return std::unexpected(got.error());
    return std::unexpected(fail(got.error()).error());
  }
  auto limit = connected_ ? wire::kMaxPayload : kHandshakePayloadLimit;
  auto header = wire::parseHeader(std::string_view(head, sizeof head), limit);
  if (!header) return std::unexpected(fail(header.error()).error());
  Message m{*header, std::string(header->length, '\0')};
  if (header->length > 0) {
    if (auto got = transport_.read(ctx, m.payload.data(), m.payload.size()); !got) {
      return std::unexpected(fail(got.error()).error());
    }
  }
  bool oldProtocol = connected_ && device_.version < wire::kVersionSkipChecksum;
  if (header->command == wire::kCNXN && header->arg0 < wire::kVersionSkipChecksum) {
    oldProtocol = true;
  }
  if (auto ok = wire::checkPayload(*header, m.payload, oldProtocol); !ok) {
    return std::unexpected(fail(ok.error()).error());
  }
  return m;
}

support::Status Connection::handshakeStep(const support::Context& ctx, const Message& m,
                                          bool& done) {
  if (m.header.command == wire::kCNXN) {
    if (m.header.arg1 < kSmallestMaxPayload) {
      return fail(support::Error(std::string(kTinyPayload), ErrorKind::protocol));
    }
    device_.version = m.header.arg0;
    device_.maxPayload = m.header.arg1;
    device_.banner = wire::parseBanner(m.payload);
    connected_ = true;
    done = true;
    return {};
  }
  if (m.header.command == wire::kSTLS) {
    return fail(support::Error(std::string(kWantsTLS), ErrorKind::tvWantsPairing));
  }
  if (m.header.command != wire::kAUTH) {
    return fail(support::Error(
        "unexpected " + wire::commandName(m.header.command) + " before the connection was set up",
        ErrorKind::protocol));
  }
  if (m.header.arg0 != wire::kAuthToken) return {};
  auto answer = auth_->answer(m.payload);
  if (!answer) return fail(answer.error());
  if (!*answer) return {};  // both sent: the prompt is up, the device decides
  if (auto sent = send(ctx, wire::kAUTH, (*answer)->type, 0, (*answer)->payload); !sent) {
    return sent;
  }
  if (auth_->prompted()) done = true;  // the prompt is on the TV now
  return {};
}

support::Result<Connection::Handshake> Connection::open(const support::Context& ctx,
                                                        const support::IPv4Endpoint& target,
                                                        const Signer& signer) {
  auth_.emplace(signer);
  if (auto dialed = transport_.connect(ctx, target); !dialed) {
    return std::unexpected(fail(dialed.error()).error());
  }
  if (auto sent = send(ctx, wire::kCNXN, wire::kVersion, wire::kMaxPayload, kHostBanner); !sent) {
    return std::unexpected(sent.error());
  }
  for (;;) {
    auto m = receive(ctx);
    if (!m) return std::unexpected(m.error());
    bool done = false;
    if (auto step = handshakeStep(ctx, *m, done); !step) return std::unexpected(step.error());
    if (done) return connected_ ? Handshake::connected : Handshake::awaitingApproval;
  }
}

support::Status Connection::awaitApproval(const support::Context& ctx) {
  while (!connected_) {
    auto m = receive(ctx);
    if (!m) return std::unexpected(m.error());
    bool done = false;
    if (auto step = handshakeStep(ctx, *m, done); !step) return step;
  }
  return {};
}

support::Status Connection::pump(const support::Context& ctx) {
  auto m = receive(ctx);
  if (!m) return std::unexpected(m.error());
  const auto& h = m->header;
  if (h.command == wire::kOPEN) {
    // The bridge offers the device no services of its own.
    return send(ctx, wire::kCLSE, 0, h.arg0, {});
  }
  if (h.command == wire::kCNXN || h.command == wire::kAUTH || h.command == wire::kSTLS) {
    return fail(support::Error(std::string(kStartedOver), ErrorKind::protocol));
  }
  auto it = streams_.find(h.arg1);
  if (it == streams_.end()) {
    // Late messages on a stream we closed ourselves are expected; one we never opened is not.
    if (h.arg1 == 0 || h.arg1 >= nextId_) {
      return fail(support::Error(std::string(kUnknownStream), ErrorKind::protocol));
    }
    if (h.command == wire::kWRTE) return send(ctx, wire::kCLSE, h.arg1, h.arg0, {});
    return {};
  }
  StreamState& s = it->second;
  if (s.opened && h.arg0 != s.remote && h.command != wire::kCLSE) {
    return fail(support::Error(std::string(kUnknownStream), ErrorKind::protocol));
  }
  if (h.command == wire::kOKAY) {
    if (!s.opened) {
      s.opened = true;
      s.remote = h.arg0;
    } else {
      s.writeInFlight = false;
    }
  } else if (h.command == wire::kCLSE) {
    s.closed = true;
  } else if (h.command == wire::kWRTE) {
    if (!s.opened) return fail(support::Error(std::string(kUnknownStream), ErrorKind::protocol));
    if (s.hasIncoming) return fail(support::Error(std::string(kFlowBroken), ErrorKind::protocol));
    s.incoming = std::move(m->payload);
    s.hasIncoming = true;
  }
  return {};
}

support::Result<Stream> Connection::openStream(const support::Context& ctx,
                                               std::string_view service) {
  std::uint32_t id = nextId_++;
  streams_[id] = StreamState{};
  std::string payload(service);
  payload.push_back('\0');
  // arg1 stays 0: a device without delayed acknowledgement refuses anything else.
  if (auto sent = send(ctx, wire::kOPEN, id, 0, payload); !sent) {
    streams_.erase(id);
    return std::unexpected(sent.error());
  }
  for (;;) {
    StreamState& s = streams_[id];
    if (s.opened) return Stream(this, id);
    if (s.closed) {
      streams_.erase(id);
      return support::fail(std::string(kServiceRefused), ErrorKind::serviceRefused);
    }
    if (auto got = pump(ctx); !got) {
      streams_.erase(id);
      return std::unexpected(got.error());
    }
  }
}

support::Status Connection::write(const support::Context& ctx, std::uint32_t id,
                                  std::string_view data) {
  std::size_t piece = maxWrite();
  while (!data.empty()) {
    for (;;) {
      auto it = streams_.find(id);
      if (it == streams_.end() || it->second.closed) {
        return support::fail(std::string(kStreamClosed), ErrorKind::streamClosed);
      }
      if (!it->second.writeInFlight) break;
      if (auto got = pump(ctx); !got) return got;
    }
    StreamState& s = streams_[id];
    std::string_view now = data.substr(0, piece);
    if (auto sent = send(ctx, wire::kWRTE, id, s.remote, now); !sent) return sent;
    streams_[id].writeInFlight = true;
    data.remove_prefix(now.size());
  }
  return {};
}

bool Connection::hasIncoming(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it != streams_.end() && it->second.hasIncoming;
}

support::Result<std::optional<std::string>> Connection::read(const support::Context& ctx,
                                                             std::uint32_t id) {
  for (;;) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return std::optional<std::string>();
    StreamState& s = it->second;
    if (s.hasIncoming) {
      s.hasIncoming = false;
      std::string data = std::move(s.incoming);
      s.incoming.clear();
      if (!s.closed) {
        if (auto sent = send(ctx, wire::kOKAY, id, s.remote, {}); !sent) {
          return std::unexpected(sent.error());
        }
      }
      return std::optional<std::string>(std::move(data));
    }
    if (s.closed) return std::optional<std::string>();
    if (auto got = pump(ctx); !got) return std::unexpected(got.error());
  }
}

void Connection::closeStream(const support::Context& ctx, std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (!broken_ && it->second.opened && !it->second.closed) {
    (void)send(ctx, wire::kCLSE, id, it->second.remote, {});
  }
  streams_.erase(it);
}

Stream::Stream(Stream&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), id_(std::exchange(other.id_, 0)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    auto limit = support::withDeadline(support::Context::background(), kCloseLimit);
    close(limit);
    conn_ = std::exchange(other.conn_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Stream::~Stream() {
  if (!conn_) return;
  auto limit = support::withDeadline(support::Context::background(), kCloseLimit);
  close(limit);
}

support::Status Stream::write(const support::Context& ctx, std::string_view data) {
  if (!conn_) return support::fail(std::string(kStreamClosed), ErrorKind::streamClosed);
  return conn_->write(ctx, id_, data);
}

support::Result<std::optional<std::string>> Stream::read(const support::Context& ctx) {
  if (!conn_) return std::optional<std::string>();
  return conn_->read(ctx, id_);
}

bool Stream::hasIncoming() const { return conn_ && conn_->hasIncoming(id_); }

void Stream::close(const support::Context& ctx) {
  if (!conn_) return;
  conn_->closeStream(ctx, id_);
  conn_ = nullptr;
}

}  // namespace kestrova::adb::client
