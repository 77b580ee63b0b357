#pragma once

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

inline constexpr std::int64_t kChunkSize = 20'971'520;  // 20 MiB
inline constexpr std::size_t kMetadataLimit = 65'536;
inline constexpr std::size_t kErrorExcerptLimit = 4'096;
// Requests of one redirect chain; the one that would be the 9th is refused.
inline constexpr int kMaxRelayRequests = 8;
inline constexpr std::chrono::seconds kRelayRequestLimit{120};

// The relay's metadata reply.
struct relayInfo {
  std::string AppName;
  std::int64_t SizeBytes = 0;
};

// Where chunk bodies go, piece by piece: the APK file, or a buffer in tests.
using ChunkWriter = std::function<support::Status(std::span<const char>)>;
// Told (bytes done, bytes in all) as a download moves on.
using DownloadProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// Copies a reply body into a writer as it arrives, taking at most n + 1 bytes, and then
// tells whether exactly n arrived. The body is pushed in by the HTTPS transport, so the
// copy is a sink: feed it with onBody, then ask for result with the transfer's outcome.
class copyExact {
 public:
  copyExact(ChunkWriter dst, std::uint64_t n) : dst_(std::move(dst)), n_(n) {}

  support::Result<platform::Flow> onBody(std::span<const char> bytes);
  // A copy error (time limit, cancellation, broken connection, the writer) comes back
  // unchanged; otherwise a count other than n is a size mismatch.
  support::Status result(const support::Status& transfer) const;

 private:
  ChunkWriter dst_;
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
  // The HTTPS client as the relay sees it: one exchange at a time through `transport`,
  // each request (redirects and the whole body included) within `limit`.
  struct httpsClient {
    std::shared_ptr<const platform::HttpsTransport> transport;
    support::Clock::duration limit = kRelayRequestLimit;
  };

  relayClient(boost::urls::url origin, httpsClient client)
      : origin(std::move(origin)), client(std::move(client)) {}

  const boost::urls::url origin;
  const httpsClient client;

  // Fetches the APK of `code` into the existing file at apkPath, every request of it
  // through one HTTPS session (one connection while the relay keeps it open). On failure
  // the file may hold part of the APK; the caller removes it. progress, when given, hears
  // the bytes of the chunks received and checked so far out of the size the relay announced
  // (first with none, as soon as the size is known). written, when given, hears after every
  // piece of a chunk's body that went into the file how much of the APK the file holds, a
  // chunk counted no further than its announced length: what a reader of the growing file
  // may take.
  support::Result<relayInfo> download(const support::Context& ctx, std::string_view code,
                                      const std::string& apkPath,
                                      const DownloadProgress& progress = {},
                                      const DownloadProgress& written = {}) const;

  // Fetches the chunks of an APK of `size` bytes in order into dst, all under one fresh
  // download identifier, telling progress after each chunk that passed its checks and
  // written after each piece of a body that dst took.
  support::Status downloadChunks(const support::Context& ctx, std::string_view code,
                                 std::int64_t size, const ChunkWriter& dst,
                                 const DownloadProgress& progress = {}) const;
  // The same through a session the caller keeps.
  support::Status downloadChunks(const support::Context& ctx, platform::HttpsSession& session,
                                 std::string_view code, std::int64_t size,
                                 const ChunkWriter& dst, const DownloadProgress& progress = {},
                                 const DownloadProgress& written = {}) const;

  // The URL of a request: the origin with its path (trailing "/" removed) followed by path.
  boost::urls::url requestURL(std::string_view path) const;

  // One GET of path under the origin, following the redirects the redirect rule allows,
  // all within the client's limit. A failure before the reply's head reached receiver
  // reads 'Get "URL": ' followed by the reason; a failure after it is the body's own.
  support::Status get(const support::Context& ctx, std::string_view path,
                      const support::Headers& headers,
                      platform::HttpsReceiver& receiver) const;
  // The same through a session the caller keeps, so that requests share a connection.
  support::Status get(const support::Context& ctx, platform::HttpsSession& session,
                      std::string_view path, const support::Headers& headers,
                      platform::HttpsReceiver& receiver) const;
};

// Builds the client from the configured origin text, with the system's HTTPS client.
support::Result<std::shared_ptr<const relayClient>> newRelayClient(std::string_view origin);
// The same with another HTTPS client (tests inject fakes and short limits here).
support::Result<std::shared_ptr<const relayClient>> newRelayClient(std::string_view origin,
                                                                   relayClient::httpsClient client);

}  // namespace kestrova::sources
