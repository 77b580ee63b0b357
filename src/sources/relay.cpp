#include "sources/relay.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cstring>
#include <initializer_list>

#include "platform/files.hpp"
#include "platform/random.hpp"
#include "sources/install_common.hpp"
#include "sources/workspace.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/stall_watch.hpp"
#include "support/text.hpp"

namespace kestrova::sources {

namespace urls = boost::urls;
using platform::Flow;
using platform::HttpsHead;

namespace {

constexpr std::string_view kInfoRequestFailed = "relay info request failed: %w";
constexpr std::string_view kMetadataUnreadable = "could not read relay metadata: %w";
constexpr std::string_view kMetadataTooLarge = "relay metadata exceeds 64 KB";
constexpr std::string_view kMetadataInvalid = "relay returned invalid metadata: %w";
constexpr std::string_view kMetadataTrailing = "relay returned oversized or trailing metadata";
constexpr std::string_view kSizeInvalid = "relay APK size is invalid or exceeds 500 MB";
constexpr std::string_view kChunkFailed = "chunk %d failed: %w";
constexpr std::string_view kChunkHTML = "relay chunk %d returned HTML";
constexpr std::string_view kChunkBadSize = "relay chunk %d has an invalid size";
constexpr std::string_view kChunkMetadataChanged =
    "relay chunk %d metadata changed during download";
constexpr std::string_view kSizeMismatch = "download size mismatch: expected %d bytes, received %d";
constexpr std::string_view kHTTPStatus = "relay returned HTTP %d: %s";
constexpr std::string_view kChunkChanged = "relay chunk %d changed when it was fetched again";
constexpr std::string_view kStalled = "no data came from the relay for %s";
constexpr std::string_view kRetryAfterHeader = "Retry-After";
constexpr std::string_view kRetrying = "Retrying chunk %d of %d from the Kestrova relay…";
constexpr std::string_view kDownloadIDHeader = "X-Download-ID";
constexpr std::string_view kTotalSizeHeader = "X-Total-Size";

constexpr support::JsonField kInfoFields[] = {
    {"appName", support::JsonKind::string},
    {"sizeBytes", support::JsonKind::integer},
};

// Fills the %d, %s and %w verbs of a message, in order, with the given texts.
std::string format(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && arg != args.end() &&
        (pattern[i + 1] == 'd' || pattern[i + 1] == 's' || pattern[i + 1] == 'w')) {
      out += *arg++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string decimal(std::int64_t n) { return std::to_string(n); }

// The reason an exchange gave no reply; a transport that claims success without one is
// broken, and says so.
std::string failureText(const support::Status& transfer) {
  return transfer ? std::string("no reply received") : transfer.error().text();
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The port as sameOrigin compares it: the digits after the host, or the scheme's default.
std::string effectivePort(urls::url_view u) {
  if (!u.port().empty()) return std::string(u.port());
  return support::asciiLower(u.scheme()) == "https" ? "443" : "80";
}

// The text a URL shows in messages, without any password.
std::string shown(urls::url_view u) {
  urls::url copy(u);
  copy.remove_password();
  return std::string(copy.buffer());
}

// An exchange's failure as the relay's: a connection that could not be made or broke
// means the relay could not be reached; every other kind (a cancellation, a stall, a
// certificate refused, the receiver's own) stays as it was made.
support::ErrorKind exchangeKind(const support::Error& e) {
  return e.is(support::ErrorKind::connectionLost) ? support::ErrorKind::relayUnreachable : e.kind();
}

std::unexpected<support::Error> requestFailed(urls::url_view u, const support::Error& e) {
  return support::fail(support::Error::wrap("Get \"" + shown(u) + "\": ", e.as(exchangeKind(e))));
}

// The reason an exchange gave no reply, as an error of its own kind.
support::Error noReply(std::string text, const support::Status& transfer) {
  return support::Error(std::move(text), transfer ? support::ErrorKind::relayBadReply
                                                  : exchangeKind(transfer.error()));
}

// "30 seconds", or milliseconds for the short limits tests use.
std::string durationText(support::Clock::duration d) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(d).count();
  if (ms % 1000 != 0) return decimal(ms) + " milliseconds";
  return decimal(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

// Statuses that say "not now" rather than "no": the relay or a proxy before it is
// overloaded, restarting or asks the client to slow down.
bool busyStatus(int status) { return status >= 500 || status == 408 || status == 429; }

// Failures another attempt may mend: the connection lost, a stall, the relay busy.
// Everything else (a refusal, a reply that breaks the protocol, a certificate, a full disk,
// the bridge closing) would fail the same way again.
bool worthRetrying(const support::Error& e) {
  return e.is(support::ErrorKind::relayUnreachable) || e.is(support::ErrorKind::stalled) ||
         e.is(support::ErrorKind::relayBusy);
}

// Retry-After in seconds; a date or anything else is not honoured.
std::optional<support::Clock::duration> retryAfterOf(const HttpsHead& head) {
  auto value = head.header(kRetryAfterHeader);
  if (!value) return std::nullopt;
  std::string_view text = support::trimOWS(*value);
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || end != text.data() + text.size()) return std::nullopt;
  // Anything beyond a day is as good as a day: the cap cuts it far below that anyway.
  if (ec == std::errc::result_out_of_range || seconds > 86'400) seconds = 86'400;
  return std::chrono::seconds(seconds);
}

// Touches a stall watch with every part of a reply, then hands it on.
class Watched : public platform::HttpsReceiver {
 public:
  Watched(support::StallWatch& watch, platform::HttpsReceiver& inner)
      : watch_(watch), inner_(inner) {}
  support::Result<Flow> onHead(const HttpsHead& h) override {
    watch_.touch();
    return inner_.onHead(h);
  }
  support::Result<Flow> onBody(std::span<const char> bytes) override {
    watch_.touch();
    auto flow = inner_.onBody(bytes);
    // The time the writer took is not the relay's silence.
    watch_.touch();
    return flow;
  }

 private:
  support::StallWatch& watch_;
  platform::HttpsReceiver& inner_;
};

support::Error badReply(std::string text) {
  return support::Error(std::move(text), support::ErrorKind::relayBadReply);
}

// Keeps the head of a reply and the first `cap` bytes of its body.
class ExcerptReceiver : public platform::HttpsReceiver {
 public:
  explicit ExcerptReceiver(std::function<std::size_t(const HttpsHead&)> capFor)
      : capFor_(std::move(capFor)) {}

  support::Result<Flow> onHead(const HttpsHead& h) override {
    head = h;
    cap_ = capFor_(h);
    return cap_ == 0 ? Flow::stop : Flow::more;
  }
  support::Result<Flow> onBody(std::span<const char> bytes) override {
    std::size_t take = std::min(bytes.size(), cap_ - body.size());
    body.append(bytes.data(), take);
    return body.size() >= cap_ ? Flow::stop : Flow::more;
  }

  std::optional<HttpsHead> head;
  std::string body;

 private:
  std::function<std::size_t(const HttpsHead&)> capFor_;
  std::size_t cap_ = 0;
};

// Checks a chunk reply's head, then copies its body or keeps an excerpt of a refusal.
class ChunkReceiver : public platform::HttpsReceiver {
 public:
  ChunkReceiver(std::int64_t number, std::int64_t size, std::uint64_t offset,
                std::uint64_t expected, const ChunkWriter& dst)
      : number_(number), size_(size), expected_(expected), copy_(dst, offset, expected) {}

  support::Result<Flow> onHead(const HttpsHead& h) override {
    head_ = h;
    std::string n = decimal(number_);
    if (h.status != 200 && h.status != 206) {
      refused_ = true;  // keep an excerpt of the body for the message
      return Flow::more;
    }
    if (support::containsIgnoringCase(h.header("Content-Type").value_or(""), "text/html")) {
      checkError_ = badReply(format(kChunkHTML, {n}));
      return Flow::stop;
    }
    if (h.contentLength && *h.contentLength != expected_) {
      checkError_ = badReply(format(kChunkBadSize, {n}));
      return Flow::stop;
    }
    std::string total = h.header(kTotalSizeHeader).value_or("");
    if (!total.empty() && total != decimal(size_)) {
      checkError_ = badReply(format(kChunkMetadataChanged, {n}));
      return Flow::stop;
    }
    return Flow::more;
  }

  support::Result<Flow> onBody(std::span<const char> bytes) override {
    if (!refused_) return copy_.onBody(bytes);
    std::size_t take = std::min(bytes.size(), kErrorExcerptLimit - excerpt_.size());
    excerpt_.append(bytes.data(), take);
    return excerpt_.size() >= kErrorExcerptLimit ? Flow::stop : Flow::more;
  }

  // The chunk's outcome once the exchange is over.
  support::Status outcome(const support::Status& transfer) const {
    if (!head_) {
      return support::fail(
          noReply(format(kChunkFailed, {decimal(number_), failureText(transfer)}), transfer));
    }
    if (refused_) return support::fail(responseError(*head_, excerpt_));
    if (checkError_) return support::fail(*checkError_);
    auto copied = copy_.result(transfer);
    // A body that ended before the length its head declared was cut off, even where the
    // transport took the early end for the body's own.
    if (!copied && transfer && head_->contentLength == expected_ && copy_.copied() < expected_) {
      return support::fail(copied.error().as(support::ErrorKind::relayUnreachable));
    }
    return copied;
  }

  // The pause a refusal asked for, if it asked.
  std::optional<support::Clock::duration> retryAfter() const {
    if (!head_ || !refused_) return std::nullopt;
    return retryAfterOf(*head_);
  }

 private:
  std::int64_t number_;
  std::int64_t size_;
  std::uint64_t expected_;
  copyExact copy_;
  std::optional<HttpsHead> head_;
  std::optional<support::Error> checkError_;
  std::string excerpt_;
  bool refused_ = false;
};

// Passes a reply on to the caller's receiver unless it is a redirect, whose target it
// keeps instead.
class RedirectCatcher : public platform::HttpsReceiver {
 public:
  explicit RedirectCatcher(platform::HttpsReceiver& inner) : inner_(inner) {}

  support::Result<Flow> onHead(const HttpsHead& h) override {
    if (isRedirect(h.status)) {
      if (auto loc = h.header("Location"); loc && !loc->empty()) {
        location = *loc;
        return Flow::stop;
      }
    }
    forwarded = true;
    return inner_.onHead(h);
  }
  support::Result<Flow> onBody(std::span<const char> bytes) override {
    return inner_.onBody(bytes);
  }

  std::optional<std::string> location;
  bool forwarded = false;

 private:
  platform::HttpsReceiver& inner_;
};

}  // namespace

support::Result<Flow> copyExact::onBody(std::span<const char> bytes) {
  std::uint64_t room = n_ + 1 - copied_;
  auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), room));
  if (auto w = dst_(offset_ + copied_, bytes.first(take)); !w) return std::unexpected(w.error());
  copied_ += take;
  return copied_ > n_ ? Flow::stop : Flow::more;
}

support::Status copyExact::result(const support::Status& transfer) const {
  if (!transfer) return transfer;
  if (copied_ != n_) {
    return support::fail(
        badReply(format(kSizeMismatch, {decimal(static_cast<std::int64_t>(n_)),
                                        decimal(static_cast<std::int64_t>(copied_))})));
  }
  return {};
}

support::Error responseError(const HttpsHead& head, std::string_view bodyExcerpt) {
  std::string_view text = support::trimSpace(bodyExcerpt.substr(0, kErrorExcerptLimit));
  std::string shownText(text);
  if (shownText.empty()) shownText = decimal(head.status) + " " + head.reason;
  return support::Error(
      format(kHTTPStatus, {decimal(head.status), shownText}),
      busyStatus(head.status) ? support::ErrorKind::relayBusy : support::ErrorKind::relayRefused,
      decimal(head.status));
}

bool sameOrigin(std::optional<urls::url_view> a, std::optional<urls::url_view> b) {
  if (!a || !b) return false;
  if (support::asciiLower(a->scheme()) != support::asciiLower(b->scheme())) return false;
  // host_address() is the host without its port and without IPv6 brackets.
  if (support::asciiLower(a->encoded_host_address()) !=
      support::asciiLower(b->encoded_host_address())) {
    return false;
  }
  return effectivePort(*a) == effectivePort(*b);
}

support::Status validateCode(std::string_view code) {
  if (code.size() != 6)
    return support::fail(std::string(kRelayCodeInvalid), support::ErrorKind::invalidCode);
  for (char c : code) {
    if (c < '0' || c > '9')
      return support::fail(std::string(kRelayCodeInvalid), support::ErrorKind::invalidCode);
  }
  return {};
}

std::string retryingText(const ChunkRetry& retry) {
  return format(kRetrying, {decimal(retry.chunk), decimal(retry.count)});
}

support::Clock::duration RelayPatience::chunkLimit(std::uint64_t bytes) const {
  auto floor = std::max<std::uint64_t>(chunkFloorRate, 1);
  // Rounded up to whole milliseconds, so that a tiny chunk still gets a moment beyond the
  // allowance.
  auto millis = (bytes * 1000 + floor - 1) / floor;
  return chunkAllowance + std::chrono::milliseconds(millis);
}

support::Result<std::shared_ptr<const relayClient>> newRelayClient(std::string_view origin) {
  return newRelayClient(origin, relayClient::httpsClient{platform::systemHttps()});
}

support::Result<std::shared_ptr<const relayClient>> newRelayClient(
    std::string_view origin, relayClient::httpsClient client) {
  std::string_view text = support::trimSpace(origin);
  while (text.ends_with('/')) text.remove_suffix(1);
  auto parsed = urls::parse_uri(text);
  if (!parsed || support::asciiLower(parsed->scheme()) != "https" ||
      parsed->encoded_host_and_port().empty() || parsed->has_userinfo() ||
      !parsed->encoded_query().empty() || !parsed->encoded_fragment().empty()) {
    return support::fail(std::string(kRelayOriginInvalid));
  }
  urls::url u(*parsed);
  u.normalize_scheme();
  // An empty "?" or "#" passed the test above; it has no place in request URLs.
  u.remove_query();
  u.remove_fragment();
  return std::make_shared<const relayClient>(std::move(u), std::move(client));
}

urls::url relayClient::requestURL(std::string_view path) const {
  urls::url u = origin;
  std::string prefix(origin.encoded_path());
  while (prefix.ends_with('/')) prefix.pop_back();
  u.set_encoded_path(prefix + std::string(path));
  return u;
}

support::Status relayClient::get(const support::Context& ctx, std::string_view path,
                                 const support::Headers& headers,
                                 platform::HttpsReceiver& receiver) const {
  auto session = client.transport->session();
  return get(ctx, *session, path, headers, receiver);
}

support::Status relayClient::get(const support::Context& ctx, platform::HttpsSession& session,
                                 std::string_view path, const support::Headers& headers,
                                 platform::HttpsReceiver& receiver,
                                 std::optional<support::Clock::duration> limit) const {
  // One limit covers the whole chain and the body, so a slow relay cannot stretch a
  // request by redirecting; the stall limit ends it sooner when the relay goes silent.
  auto limited = support::withDeadline(ctx, limit.value_or(client.limit));
  support::StallWatch watch(limited, client.patience.stallLimit);
  Watched watched(watch, receiver);
  // A stall reads as one, not as the cancellation that ended it.
  auto reason = [&](const support::Error& e) {
    if (watch.stalled() && !ctx.done()) {
      return support::Error(format(kStalled, {durationText(client.patience.stallLimit)}),
                            support::ErrorKind::stalled);
    }
    return e.as(exchangeKind(e));
  };
  urls::url current = requestURL(path);
  for (int made = 0;;) {
    RedirectCatcher catcher(watched);
    auto sent = session.get(watch.ctx(), std::string(current.buffer()), headers, catcher);
    ++made;
    if (!catcher.location) {
      if (!sent && !catcher.forwarded) return requestFailed(current, reason(sent.error()));
      if (!sent) return support::fail(reason(sent.error()));
      return sent;
    }
    auto ref = urls::parse_uri_reference(*catcher.location);
    urls::url next;
    if (!ref || !urls::resolve(current, *ref, next)) {
      return requestFailed(
          current, badReply("failed to parse Location header \"" + *catcher.location + "\""));
    }
    if (made >= kMaxRelayRequests || next.has_userinfo() || !sameOrigin(next, origin)) {
      return requestFailed(next, badReply(std::string(kRelayRedirectRefused)));
    }
    current = std::move(next);
  }
}

support::Result<relayInfo> relayClient::download(const support::Context& ctx, std::string_view code,
                                                 const std::string& apkPath,
                                                 const DownloadEvents& events) const {
  if (auto ok = validateCode(code); !ok) return std::unexpected(ok.error());

  // The metadata and every chunk share one session: one connection and one TLS
  // handshake for the whole download, where the relay keeps the connection open.
  auto session = client.transport->session();
  ExcerptReceiver info([](const HttpsHead& h) {
    // One byte past the limit tells an oversized reply from one that fits exactly.
    return h.status == 200 ? kMetadataLimit + 1 : kErrorExcerptLimit;
  });
  auto sent = get(ctx, *session, "/info/" + std::string(code), {}, info);
  if (!info.head)
    return support::fail(noReply(format(kInfoRequestFailed, {failureText(sent)}), sent));
  if (info.head->status != 200) return support::fail(responseError(*info.head, info.body));
  if (!sent)
    return support::fail(noReply(format(kMetadataUnreadable, {sent.error().text()}), sent));
  if (info.body.size() > kMetadataLimit)
    return support::fail(badReply(std::string(kMetadataTooLarge)));

  auto decoded = support::decodeRecord(info.body, kInfoFields, support::UnknownKeys::ignore);
  if (!decoded) return support::fail(badReply(format(kMetadataInvalid, {decoded.error().text()})));
  if (!support::onlyJsonSpace(std::string_view(info.body).substr(decoded->end))) {
    return support::fail(badReply(std::string(kMetadataTrailing)));
  }
  relayInfo meta{decoded->record.string("appName"), decoded->record.integer("sizeBytes")};
  if (meta.SizeBytes < 1 || static_cast<std::uint64_t>(meta.SizeBytes) > kMaxAPKBytes) {
    return support::fail(badReply(std::string(kSizeInvalid)));
  }

  auto file = platform::File::openTruncate(apkPath);
  if (!file) return std::unexpected(file.error());
  // A chunk fetched again lands on bytes an earlier attempt wrote, which a reader of the
  // growing file may have taken already: they must come back the same, or the reader would
  // hold a mix of two APKs. The file is read back through a handle of its own, opened the
  // first time a chunk is written again.
  std::optional<platform::File> readBack;
  std::uint64_t high = 0;  // bytes [0, high) were written
  std::string before;
  auto writer = [&](std::uint64_t offset, std::span<const char> bytes) -> support::Status {
    if (offset < high) {
      auto overlap = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), high - offset));
      if (!readBack) {
        auto opened = platform::File::openRead(apkPath);
        if (!opened) return std::unexpected(opened.error());
        readBack = std::move(*opened);
      }
      before.resize(overlap);
      auto got = readBack->readAt(offset, before);
      if (!got) return std::unexpected(got.error());
      if (*got != overlap || std::memcmp(before.data(), bytes.data(), overlap) != 0) {
        auto chunk = static_cast<std::int64_t>(offset / kChunkSize) + 1;
        return support::fail(badReply(format(kChunkChanged, {decimal(chunk)})));
      }
    }
    if (auto w = file->writeAt(offset, bytes); !w) return w;
    high = std::max<std::uint64_t>(high, offset + bytes.size());
    return {};
  };
  // The file's destructor closes it on every early return; a close error there is moot.
  auto fetched = downloadChunks(ctx, *session, code, meta.SizeBytes, writer, events);
  if (!fetched) return std::unexpected(fetched.error());
  if (auto closed = file->close(); !closed) return std::unexpected(closed.error());
  if (auto valid = validateAPKFile(apkPath); !valid) return std::unexpected(valid.error());
  return meta;
}

support::Status relayClient::downloadChunks(const support::Context& ctx, std::string_view code,
                                            std::int64_t size, const ChunkWriter& dst,
                                            const DownloadEvents& events) const {
  auto session = client.transport->session();
  return downloadChunks(ctx, *session, code, size, dst, events);
}

support::Status relayClient::downloadChunks(const support::Context& ctx,
                                            platform::HttpsSession& session, std::string_view code,
                                            std::int64_t size, const ChunkWriter& dst,
                                            const DownloadEvents& events) const {
  auto id = platform::randomToken();
  // Without a working random source the bridge cannot keep its promises; it stops.
  if (!id) support::logFatal(id.error().text());
  const support::Headers headers{{std::string(kDownloadIDHeader), *id}};
  const auto& patience = client.patience;

  const std::int64_t count = size / kChunkSize + (size % kChunkSize != 0 ? 1 : 0);
  const auto total = static_cast<std::uint64_t>(size);
  std::uint64_t done = 0;
  if (events.checked) events.checked(done, total);
  for (std::int64_t n = 0; n < count; ++n) {
    auto expected = static_cast<std::uint64_t>(std::min(size - n * kChunkSize, kChunkSize));
    const std::uint64_t offset = done;
    const std::string path = "/download/" + std::string(code) + "/chunk/" + decimal(n);
    for (int attempt = 1;; ++attempt) {
      std::uint64_t inChunk = 0;
      ChunkWriter counted = [&](std::uint64_t at, std::span<const char> bytes) {
        auto w = dst(at, bytes);
        if (w && events.written) {
          // A byte past the chunk's length is never counted: it fails the chunk instead.
          inChunk += bytes.size();
          events.written(offset + std::min(inChunk, expected), total);
        }
        return w;
      };
      // A chunk fetched again counts from its start again.
      if (attempt > 1 && events.written) events.written(offset, total);
      ChunkReceiver chunk(n + 1, size, offset, expected, events.written ? counted : dst);
      auto sent = get(ctx, session, path, headers, chunk, patience.chunkLimit(expected));
      auto ok = chunk.outcome(sent);
      if (ok) break;
      if (attempt > kChunkRetries || !worthRetrying(ok.error()) || ctx.done()) return ok;

      // The relay's own Retry-After wins over a shorter pause of ours, up to the cap.
      auto pause = patience.retryPauses[static_cast<std::size_t>(attempt - 1)];
      if (auto asked = chunk.retryAfter()) {
        pause = std::max(pause, std::min<support::Clock::duration>(*asked, patience.retryAfterCap));
      }
      ChunkRetry retry{n + 1, count, attempt + 1, pause};
      if (events.retrying) events.retrying(retry);
      // The bridge closing ends the wait at once, and with it the download.
      if (!patience.pause(ctx, pause)) return support::fail(ctx.err().value_or(ok.error()));
      if (events.resumed) events.resumed(retry);
    }
    // Only a chunk that passed its checks counts: a person never sees bytes go backwards.
    done += expected;
    if (events.checked) events.checked(done, total);
  }
  return {};
}

}  // namespace kestrova::sources
