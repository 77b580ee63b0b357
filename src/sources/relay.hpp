#pragma once

#include <array>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/https.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace kestrova::sources {

inline constexpr std::string_view kRelayOriginInvalid =
    "KESTROVA_RELAY_ORIGIN must be an HTTPS origin";
inline constexpr std::string_view kRelayCodeInvalid = "relay code must contain exactly six digits";
inline constexpr std::string_view kRelayRedirectRefused =
    "relay redirect left the configured origin";
// What a relay-code install that failed in its download says before the reason.
inline constexpr std::string_view kDownloadFailed = "Relay download failed: ";
// What a relay-code install says while it downloads.
inline constexpr std::string_view kDownloading = "Downloading APK from the Kestrova relay…";

inline constexpr std::int64_t kChunkSize = 20'971'520;  // 20 MiB
inline constexpr std::size_t kMetadataLimit = 65'536;
inline constexpr std::size_t kErrorExcerptLimit = 4'096;
// Requests of one redirect chain; the one that would be the 9th is refused.
inline constexpr int kMaxRelayRequests = 8;
// The metadata request, redirects and body included.
inline constexpr std::chrono::seconds kRelayRequestLimit{120};
// No byte for this long ends an attempt: the link has stalled, whatever its speed was.
inline constexpr std::chrono::seconds kRelayStallLimit{30};
// A chunk's attempt may take this long in all: a fixed allowance for connecting and the
// relay's first byte, plus the chunk's length at the slowest rate a person would still sit
// through (32 KiB/s, about a quarter of a megabit: 20 MiB in under 12 minutes).
inline constexpr std::chrono::seconds kChunkAllowance{60};
inline constexpr std::uint64_t kChunkFloorRate = 32 * 1024;  // bytes per second
// A chunk whose attempt failed for a reason that may pass is fetched again, this many
// times at most, after these pauses.
inline constexpr int kChunkRetries = 3;
inline constexpr std::array<std::chrono::seconds, kChunkRetries> kChunkRetryPauses{
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
// A Retry-After the relay sends is honoured up to this; a longer one is cut to it.
inline constexpr std::chrono::seconds kRetryAfterCap{30};

// The relay's metadata reply.
struct relayInfo {
  std::string AppName;
  std::int64_t SizeBytes = 0;
};

// Where chunk bodies go, piece by piece, each at its offset in the APK: the file, or a
// buffer in tests. A chunk fetched again is written again at the same offsets.
using ChunkWriter = std::function<support::Status(std::uint64_t, std::span<const char>)>;
// Told (bytes done, bytes in all) as a download moves on.
using DownloadProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// Where a chunk stands when the download waits to fetch it again.
struct ChunkRetry {
  std::int64_t chunk = 0;  // counted from 1, as messages count
  std::int64_t count = 0;  // the chunks of the whole APK
  int attempt = 0;         // the attempt that comes after the pause: 2 to kChunkRetries + 1
  support::Clock::duration pause{};
};

// What a relay-code install says while it waits to fetch a chunk again:
// "Retrying chunk 7 of 25 from the Kestrova relay…".
std::string retryingText(const ChunkRetry& retry);

// What a download tells its caller as it goes; each is optional.
struct DownloadEvents {
  // The bytes of the chunks received and checked so far out of the size the relay
  // announced: first with none, as soon as the size is known, then after each chunk.
  DownloadProgress checked;
  // After every piece of a chunk's body that went into the file, how much of the APK the
  // file holds, a chunk counted no further than its announced length: what a reader of the
  // growing file may take. A chunk fetched again counts from its start again.
  DownloadProgress written;
  // A chunk failed for a reason that may pass: the download waits before it asks again.
  std::function<void(const ChunkRetry&)> retrying;
  // The wait is over and the chunk is asked for again.
  std::function<void(const ChunkRetry&)> resumed;
};

// How long the relay client waits for the relay, and how it tries again. The defaults are
// the bridge's; tests shorten them.
struct RelayPatience {
  support::Clock::duration stallLimit = kRelayStallLimit;
  support::Clock::duration chunkAllowance = kChunkAllowance;
  std::uint64_t chunkFloorRate = kChunkFloorRate;
  std::array<support::Clock::duration, kChunkRetries> retryPauses{
      kChunkRetryPauses[0], kChunkRetryPauses[1], kChunkRetryPauses[2]};
  support::Clock::duration retryAfterCap = kRetryAfterCap;
  // Waits for d; false when ctx ended first, which ends the wait at once. Tests record the
  // pauses instead of sleeping.
  std::function<bool(const support::Context&, support::Clock::duration)> pause =
      [](const support::Context& ctx, support::Clock::duration d) { return !ctx.waitFor(d); };

  // The overall bound of one attempt at a chunk of `bytes`.
  support::Clock::duration chunkLimit(std::uint64_t bytes) const;
};

// Copies a reply body into a writer as it arrives, taking at most n + 1 bytes, and then
// tells whether exactly n arrived. The body is pushed in by the HTTPS transport, so the
// copy is a sink: feed it with onBody, then ask for result with the transfer's outcome.
class copyExact {
 public:
  // The body's bytes go to dst from offset on.
  copyExact(ChunkWriter dst, std::uint64_t offset, std::uint64_t n)
      : dst_(std::move(dst)), offset_(offset), n_(n) {}

  support::Result<platform::Flow> onBody(std::span<const char> bytes);
  // A copy error (time limit, cancellation, broken connection, the writer) comes back
  // unchanged; otherwise a count other than n is a size mismatch.
  support::Status result(const support::Status& transfer) const;
  // The bytes taken so far.
  std::uint64_t copied() const { return copied_; }

 private:
  ChunkWriter dst_;
  std::uint64_t offset_;
  std::uint64_t n_;
  std::uint64_t copied_ = 0;
};

// The error for a reply that was not accepted, from its head and the first bytes of its
// body (at most kErrorExcerptLimit are looked at).
support::Error responseError(const platform::HttpsHead& head, std::string_view bodyExcerpt);

// True when both URLs are present and name the same scheme, host and port (an absent
// port is the scheme's default).
bool sameOrigin(std::optional<boost::urls::url_view> a, std::optional<boost::urls::url_view> b);

// Six ASCII digits, nothing else.
support::Status validateCode(std::string_view code);

// The bridge's client for the maker's relay service. Made once at start, read-only after.
class relayClient {
 public:
  // The HTTPS client as the relay sees it: one exchange at a time through `transport`, the
  // metadata request (redirects and the whole body included) within `limit`, each chunk's
  // attempt within the bound `patience` gives its size, and no attempt silent for longer
  // than its stall limit.
  struct httpsClient {
    std::shared_ptr<const platform::HttpsTransport> transport;
    support::Clock::duration limit = kRelayRequestLimit;
    RelayPatience patience = {};
  };

  relayClient(boost::urls::url origin, httpsClient client)
      : origin(std::move(origin)), client(std::move(client)) {}

  const boost::urls::url origin;
  const httpsClient client;

  // Fetches the APK of `code` into the existing file at apkPath, every request of it
  // through one HTTPS session (one connection while the relay keeps it open). On failure
  // the file may hold part of the APK; the caller removes it. A chunk fetched again is
  // written again from its start, over the same bytes; should the relay send other bytes
  // the second time, the download fails rather than mix the two.
  support::Result<relayInfo> download(const support::Context& ctx, std::string_view code,
                                      const std::string& apkPath,
                                      const DownloadEvents& events = {}) const;

  // Fetches the chunks of an APK of `size` bytes in order into dst, all under one fresh
  // download identifier. A chunk whose attempt failed for a reason that may pass (the
  // connection lost, a stall, the relay busy) is asked for again after a pause, up to
  // kChunkRetries times, and written again from its first byte; the last attempt's failure
  // is the result. Anything else fails the download at once.
  support::Status downloadChunks(const support::Context& ctx, std::string_view code,
                                 std::int64_t size, const ChunkWriter& dst,
                                 const DownloadEvents& events = {}) const;
  // The same through a session the caller keeps.
  support::Status downloadChunks(const support::Context& ctx, platform::HttpsSession& session,
                                 std::string_view code, std::int64_t size, const ChunkWriter& dst,
                                 const DownloadEvents& events = {}) const;

  // The URL of a request: the origin with its path (trailing "/" removed) followed by path.
  boost::urls::url requestURL(std::string_view path) const;

  // One GET of path under the origin, following the redirects the redirect rule allows,
  // all within `limit` (the client's metadata limit when none is given), and ended as
  // stalled when no byte came for the stall limit. A failure before the reply's head
  // reached receiver reads 'Get "URL": ' followed by the reason; a failure after it is the
  // body's own.
  support::Status get(const support::Context& ctx, std::string_view path,
                      const support::Headers& headers, platform::HttpsReceiver& receiver) const;
  // The same through a session the caller keeps, so that requests share a connection.
  support::Status get(const support::Context& ctx, platform::HttpsSession& session,
                      std::string_view path, const support::Headers& headers,
                      platform::HttpsReceiver& receiver,
                      std::optional<support::Clock::duration> limit = std::nullopt) const;
};

// Builds the client from the configured origin text, with the system's HTTPS client.
support::Result<std::shared_ptr<const relayClient>> newRelayClient(std::string_view origin);
// The same with another HTTPS client (tests inject fakes and short limits here).
support::Result<std::shared_ptr<const relayClient>> newRelayClient(std::string_view origin,
                                                                   relayClient::httpsClient client);

}  // namespace kestrova::sources
