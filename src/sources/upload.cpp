#include "sources/upload.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <memory>
#include <utility>

#include "service/replies.hpp"
#include "support/text.hpp"

namespace kestrova::sources {

namespace {

constexpr std::string_view kExpectedMultipartStatus = "Expected a multipart APK upload.";
constexpr std::string_view kExpectedMultipartReply = "expected multipart form data";
constexpr std::string_view kAPKRequired = "multipart field “apk” is required";
constexpr std::string_view kInvalidUpload = "invalid upload: ";
constexpr std::string_view kInvalidFormValue = "invalid form value";
constexpr std::string_view kOnlyAPKFiles =
    "only .apk files and app bundles (.apks, .xapk, .apkm) are accepted";
constexpr std::string_view kOnlyOneAPK = "only one APK may be uploaded";
constexpr std::string_view kCouldNotSave = "could not save upload";
constexpr std::string_view kAPKSizeRule = "APK must be between 1 byte and 500 MB";
constexpr std::string_view kShortWrite = "short write";
constexpr std::string_view kUploadFileName = "upload.apk";
constexpr std::string_view kUploadCutOff = "the upload did not finish";
constexpr std::string_view kUploadStopped = "the upload stopped";
constexpr std::string_view kSaveDiskFull = "the disk is full";
constexpr std::string_view kSaveCutOff = "the upload was cut off before the whole file arrived";

// A sender that stopped part way, or stopped sending, is told so in plain words; other
// reader errors say what was wrong with the form.
support::Error readerReason(const support::Error& e) {
  if (e.is(support::ErrorKind::cutOff) || e.is(support::ErrorKind::closed)) {
    return support::Error(std::string(kUploadCutOff), support::ErrorKind::cutOff);
  }
  if (e.is(support::ErrorKind::stalled)) {
    return support::Error(std::string(kUploadStopped), support::ErrorKind::stalled);
  }
  return e;
}

// The extension as a file system would see it: from the last dot, unless a path
// separator comes after that dot.
std::string_view extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return {};
  return name.substr(dot);
}

// An APK, or a bundle of them as the stores hand them out; what is inside is read later,
// by content.
bool acceptedName(std::string_view fileName) {
  auto ext = support::asciiLower(extension(fileName));
  return ext == ".apk" || ext == ".apks" || ext == ".xapk" || ext == ".apkm";
}

}  // namespace

support::Error saveFailed(const support::Error& cause) {
  std::string reason;
  switch (cause.kind()) {
    case support::ErrorKind::diskFull:
      reason = kSaveDiskFull;
      break;
    case support::ErrorKind::cutOff:
    case support::ErrorKind::closed:
      reason = kSaveCutOff;
      break;
    case support::ErrorKind::system:
      reason = cause.text();
      break;
    default:
      break;
  }
  std::string text(kCouldNotSave);
  if (!reason.empty()) text += ": " + reason;
  return support::Error(std::move(text), cause.kind());
}

CopyResult copyWithContext(const support::Context& ctx, const ByteSink& destination,
                           support::Reader& source, std::uint64_t limit) {
  auto buffer = std::make_unique<char[]>(kCopyBufferSize);
  CopyResult result;
  while (result.count < limit) {
    if (ctx.done()) {
      result.error = ctx.err();
      return result;
    }
    auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit - result.count, kCopyBufferSize));
    auto got = source.read(std::span<char>(buffer.get(), want));
    if (!got) {
      result.error = got.error();
      return result;
    }
    if (*got == 0) return result;
    auto written = destination(std::span<const char>(buffer.get(), *got));
    if (!written) {
      result.error = written.error();
      return result;
    }
    result.count += *written;
    if (*written < *got) {
      result.error = support::Error(std::string(kShortWrite), support::ErrorKind::system);
      return result;
    }
  }
  return result;
}

CopyResult copyWithContext(const support::Context& ctx, platform::File& destination,
                           support::Reader& source, std::uint64_t limit) {
  return copyWithContext(
      ctx, [&](std::span<const char> bytes) { return destination.write(bytes); }, source, limit);
}

support::Result<ReceivedAPK> receiveAPK(const support::Context& ctx, MultipartReader& form) {
  auto dir = Workspace::create();
  if (!dir) return std::unexpected(dir.error());
  // From here every early return lets `dir` go, which removes the workspace and whatever
  // was written into it.
  std::string host;
  std::string port;
  std::string apkPath;
  for (;;) {
    auto next = form.nextPart();
    if (!next) {
      return support::fail(support::Error::wrap(kInvalidUpload, readerReason(next.error())));
    }
    if (*next == nullptr) break;
    MultipartPart& part = **next;
    const std::string& name = part.formName();

    if (part.fileName().empty() && (name == "host" || name == "port")) {
      auto value = support::readUpTo(part, kFormValueLimit);
      (void)part.discard();  // a longer value is cut, not refused
      if (!value)
        return support::fail(std::string(kInvalidFormValue), support::ErrorKind::invalidRequest);
      (name == "host" ? host : port) = std::move(*value);
      continue;
    }
    if (name != "apk" || part.fileName().empty()) {
      (void)part.discard();
      continue;
    }
    // Refused parts are still read to their end, so the client finishes sending and
    // gets the reply instead of a reset connection.
    if (!acceptedName(part.fileName())) {
      (void)part.discard();
      return support::fail(std::string(kOnlyAPKFiles), support::ErrorKind::notAPK);
    }
    if (!apkPath.empty()) {
      (void)part.discard();
      return support::fail(std::string(kOnlyOneAPK), support::ErrorKind::invalidRequest);
    }
    std::string path = platform::joinPath(dir->path(), std::string(kUploadFileName));
    auto file = platform::File::createExclusive(path);
    if (!file) {
      (void)part.discard();
      return std::unexpected(file.error());
    }
    auto copied = copyWithContext(ctx, *file, part, kAPKCopyLimit);
    auto closed = file->close();
    // Past the copy limit the rest only needs to be drained; a body cap hit here is
    // expected for an oversized APK and must not hide the size message. At shutdown
    // nothing more is read: draining would last as long as the client keeps sending.
    if (!ctx.done()) (void)part.discard();
    if (copied.error && copied.error->is(support::ErrorKind::stalled))
      return support::fail(readerReason(*copied.error));
    if (copied.error) return support::fail(saveFailed(*copied.error));
    if (!closed) return support::fail(saveFailed(closed.error()));
    if (copied.count == 0 || copied.count > kMaxAPKBytes) {
      return support::fail(std::string(kAPKSizeRule), support::ErrorKind::apkSize);
    }
    apkPath = std::move(path);
  }

  if (apkPath.empty())
    return support::fail(std::string(kAPKRequired), support::ErrorKind::invalidRequest);
  // The signature is checked once the whole form is in, so a bad file never hides a
  // form error that comes after it.
  if (auto valid = validateAPKFile(apkPath); !valid) return std::unexpected(valid.error());
  return ReceivedAPK{std::move(*dir), std::move(apkPath), std::move(host), std::move(port)};
}

void installUpload(service::app& bridge, service::Request& request, service::Reply& reply,
                   adb::Engine* engine, const network::TargetValidator& validateTarget,
                   const std::shared_ptr<KeptUpload>& kept) {
  if (request.method() != "POST") {
    service::plainError(reply, 405, service::kMethodNotAllowed);
    return;
  }
  // The slot is taken before a byte of the body is read, so a second upload is refused
  // without the bridge reading hundreds of megabytes for nothing.
  if (!bridge.begin(service::Operation::uploadInstall)) {
    service::writeError(reply, 409, installBusy());
    return;
  }
  // A new file replaces whatever an earlier upload left for a retry.
  kept->clear();
  auto refuse = [&](const support::Error& error) {
    bridge.finish(service::Outcome::failure(error));
    service::writeError(reply, 400, error);
  };

  if (!engine) {
    bridge.finish(service::Outcome::failure(kADBNotFound, support::ErrorKind::adbMissing));
    service::writeStatus(reply, 503, bridge);
    return;
  }

  service::capBody(request, kUploadBodyCap);
  auto form = MultipartReader::open(request.header("Content-Type").value_or(""), request.body());
  if (!form) {
    bridge.finish(
        service::Outcome::failure(kExpectedMultipartStatus, support::ErrorKind::invalidRequest));
    service::writeError(
        reply, 400,
        support::Error(std::string(kExpectedMultipartReply), support::ErrorKind::invalidRequest));
    return;
  }

  // The copy watches the bridge's root context: a client that goes away already ends the
  // body, while a shutdown must stop the copy even when the client is still sending.
  auto received = receiveAPK(bridge.ctx(), *form);
  if (!received) {
    refuse(received.error());
    return;
  }

  auto target = validateTarget(received->host, received->port);
  if (!target) {
    { Workspace gone = std::move(received->dir); }  // removed before the slot is freed
    refuse(target.error());
    return;
  }

  // The operation owns the workspace from here: it goes when the operation ends, after
  // the install has freed the slot.
  bridge.startOperation(
      [&bridge, engine, target = *target,
       upload = KeptUpload::Upload{std::move(received->dir), std::move(received->apkPath)},
       kept](const support::Context& ctx) mutable {
        installKept(bridge, *engine, ctx, target, std::move(upload), *kept);
      });
  boost::json::object accepted;
  accepted["state"] = service::state::installing;
  service::writeJSON(reply, 202, accepted);
}

}  // namespace kestrova::sources
