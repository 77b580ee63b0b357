#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "adb/engine.hpp"
#include "network/address.hpp"
#include "platform/files.hpp"
#include "service/app.hpp"
#include "service/http.hpp"
#include "sources/install_common.hpp"
#include "sources/kept_upload.hpp"
#include "sources/multipart.hpp"
#include "sources/workspace.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "support/io.hpp"

namespace kestrova::sources {

// The whole request may be a little larger than the largest APK: the form's other parts
// and the part headers need room too.
inline constexpr std::uint64_t kUploadBodyCap = 525'336'576;
// One byte more than the largest APK, so that "too large" can be told from "just fits".
inline constexpr std::uint64_t kAPKCopyLimit = kMaxAPKBytes + 1;
inline constexpr std::size_t kCopyBufferSize = 64 * 1024;
inline constexpr std::size_t kFormValueLimit = 128;

struct CopyResult {
  std::uint64_t count = 0;
  std::optional<support::Error> error;
};

// Where a copy writes: returns how many bytes it took, or an error.
using ByteSink = std::function<support::Result<std::size_t>(std::span<const char>)>;

// Copies source to destination through one 64 KiB buffer until the source ends or limit
// bytes have been written, whichever comes first; the rest of the source stays unread.
// ctx is looked at before every read, so a cancelled context stops the copy at once.
CopyResult copyWithContext(const support::Context& ctx, const ByteSink& destination,
                           support::Reader& source, std::uint64_t limit);
CopyResult copyWithContext(const support::Context& ctx, platform::File& destination,
                           support::Reader& source, std::uint64_t limit);

// Why an uploaded APK could not be stored: "could not save upload", then the reason where
// its kind gives one a person can act on (a full disk, an upload cut off, the system's own
// text for another failure of the file system). The kind is the cause's.
support::Error saveFailed(const support::Error& cause);

// An uploaded APK stored in its own workspace; the holder owns the workspace.
struct ReceivedAPK {
  Workspace dir;
  std::string apkPath;
  std::string host;
  std::string port;
};

// Reads the upload form: stores the one "apk" file part as "upload.apk" in a fresh
// workspace and keeps the "host" and "port" values. On failure nothing is left on disk.
support::Result<ReceivedAPK> receiveAPK(const support::Context& ctx, MultipartReader& form);

// POST /api/install/upload: takes the operation slot, receives the APK, validates the
// target and hands everything to install in the background, answering 202.
// The engine is null when none serves (503).
// A failed install that is worth trying again keeps its upload in kept (and any earlier
// kept upload goes as soon as a new one starts).
void installUpload(service::app& bridge, service::Request& request, service::Reply& reply,
                   adb::Engine* engine, const network::TargetValidator& validateTarget,
                   const std::shared_ptr<KeptUpload>& kept);

}  // namespace kestrova::sources
