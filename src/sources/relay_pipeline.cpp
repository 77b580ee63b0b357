#include "sources/relay_pipeline.hpp"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "adb/bundle_install.hpp"
#include "adb/install_check.hpp"
#include "apk/inspect.hpp"
#include "apk/verdict.hpp"
#include "sources/workspace.hpp"
#include "support/log.hpp"
#include "support/thread_group.hpp"

namespace kestrova::sources {
namespace {

// Both figures of the transfer (from the relay, to the TV), published again with every
// stage so that a stage never hides them. The TV's stages own the message; while a chunk
// waits to be fetched again the message says so after the stage's own words, so that a
// prompt waiting on the TV is never hidden either, and the step stays the TV's.
class Figures {
 public:
  explicit Figures(service::app& bridge) : bridge_(bridge) {}

  void stage(service::Step step, std::string_view message) {
    std::lock_guard lock(mu_);
    step_ = step;
    message_ = std::string(message);
    bridge_.update(step_, shown(), current());
  }
  void retrying(std::optional<std::string> note) {
    std::lock_guard lock(mu_);
    note_ = std::move(note);
    bridge_.update(step_, shown(), current());
  }
  void received(std::uint64_t bytes, std::uint64_t total) {
    std::lock_guard lock(mu_);
    received_ = bytes;
    total_ = total;
    publish();
  }
  void sent(std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    sent_ = bytes;
    publish();
  }

 private:
  std::optional<service::transferProgress> current() const {
    if (total_ == 0) return std::nullopt;  // the size is not known yet
    return service::transferProgress{sent_, total_, received_};
  }
  std::string shown() const { return note_ ? message_ + " " + *note_ : message_; }
  void publish() {
    if (auto p = current()) bridge_.setProgress(*p);
  }

  service::app& bridge_;
  std::mutex mu_;
  std::uint64_t received_ = 0, sent_ = 0, total_ = 0;
  // Until the TV's first stage, the download's own.
  service::Step step_ = service::Step::downloading;
  std::string message_{kDownloading};
  std::optional<std::string> note_;
};

// Which side failed first; the other one's failure is only its consequence.
class FirstFailure {
 public:
  enum class Side { none, download, verdict, install };
  void claim(Side side) {
    std::lock_guard lock(mu_);
    if (first_ == Side::none) first_ = side;
  }
  Side first() const {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  mutable std::mutex mu_;
  Side first_ = Side::none;
};

// The first bytes of the download in which the manifest is looked for: a manifest as large
// as the reader takes, and the entry header before it.
// What a growing install that stopped for a bundle says; never shown, the bundle's
// install says what happened.
constexpr std::string_view kBundleAfterDownload = "the bundle is installed once it is here";

constexpr std::size_t kManifestWindow = apk::kMaxManifestSize + 64 * 1024;

// What the check before the install judges by, as the download learns it: the manifest
// once the first bytes hold it, the whole app once the download has ended. Whichever of
// the check and the download's end comes second judges the whole app, so that what only
// the whole file tells (its native code) is judged before the TV gets the last byte.
class AppGate {
 public:
  explicit AppGate(service::app& bridge) : bridge_(bridge) {}

  // The manifest, read from the first bytes.
  void early(std::shared_ptr<const apk::AppDetails> details) {
    {
      std::lock_guard lock(mu_);
      early_ = std::move(details);
    }
    cv_.notify_all();
  }

  bool hasEarly() {
    std::lock_guard lock(mu_);
    return early_ != nullptr;
  }

  // The file is a bundle: its parts are chosen from the whole file, so the install of one
  // growing APK stops at its check and hands over to the bundle's install. (A bundle has
  // no manifest at its start, so the check is still waiting for the app when the download
  // ends; a send already under way is failed all the same.)
  void bundle() {
    {
      std::lock_guard lock(mu_);
      bundle_ = true;
    }
    cv_.notify_all();
  }
  // Whether the growing install stopped, or was stopped, for the bundle's install.
  bool handedOver() {
    std::lock_guard lock(mu_);
    return bundle_ && (stoppedForBundle_ || checkPassed_);
  }

  // The download ended; whole is the app read from the finished file (null when it could
  // not be read, or the download failed). A blocked verdict comes back.
  std::optional<apk::Verdict> ended(std::shared_ptr<const apk::AppDetails> whole) {
    std::optional<apk::DeviceProfile> tv;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      whole_ = whole;
      if (tv_ && whole_ && !judgedWhole_) {
        judgedWhole_ = true;
        tv = tv_;
      }
    }
    cv_.notify_all();
    if (!tv) return std::nullopt;
    auto verdict = apk::judge(*whole, *tv);
    bridge_.setVerdict(verdict);
    if (verdict.blocked()) return verdict;
    return std::nullopt;
  }

  // The check, on the install's side once the TV accepted the connection.
  std::optional<service::Outcome> check(const support::Context& ctx, adb::DeviceShell& shell) {
    auto details = waitForDetails(ctx);
    if (ctx.done()) return std::nullopt;  // the install's own end says why
    {
      std::lock_guard lock(mu_);
      if (bundle_) {
        stoppedForBundle_ = true;
        return service::Outcome::failure(std::string(kBundleAfterDownload),
                                         support::ErrorKind::canceled);
      }
    }
    auto tv =
        adb::readDevice(ctx, shell, details ? std::string_view(details->manifest.package) : "");
    if (!tv) {
      support::logLine("The TV's facts could not be read: " + tv.error().text());
      return std::nullopt;
    }
    bridge_.setTv(*tv);
    {
      std::lock_guard lock(mu_);
      tv_ = *tv;
      if (whole_) {
        details = whole_;
        judgedWhole_ = true;
      }
    }
    auto passed = [this] {
      std::lock_guard lock(mu_);
      checkPassed_ = true;
      return std::nullopt;
    };
    if (!details) return passed();
    auto verdict = apk::judge(*details, *tv);
    bridge_.setVerdict(verdict);
    if (verdict.blocked()) return adb::blockedOutcome(verdict);
    return passed();
  }

 private:
  std::shared_ptr<const apk::AppDetails> waitForDetails(const support::Context& ctx) {
    auto wake = ctx.onDone([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return early_ || ended_ || bundle_ || ctx.done(); });
    return whole_ ? whole_ : early_;
  }

  service::app& bridge_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const apk::AppDetails> early_, whole_;
  bool ended_ = false;
  std::optional<apk::DeviceProfile> tv_;
  bool judgedWhole_ = false;
  bool bundle_ = false, stoppedForBundle_ = false, checkPassed_ = false;
};

// The app's details from its manifest alone: what the card shows until the whole file is
// there (texts that are resource references wait for the resource table).
std::shared_ptr<const apk::AppDetails> fromManifest(apk::Manifest manifest, std::uint64_t size) {
  auto details = std::make_shared<apk::AppDetails>();
  details->size = size;
  if (manifest.label && manifest.label->reference == 0) details->label = manifest.label->text;
  if (manifest.versionName && manifest.versionName->reference == 0) {
    details->versionName = manifest.versionName->text;
  }
  details->manifest = std::move(manifest);
  return details;
}

// Reads the manifest from the first bytes of the file being written, if it lies whole
// within them.
std::optional<apk::Manifest> manifestAtStart(const std::string& path, std::size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string first(bytes, '\0');
  if (!in.read(first.data(), static_cast<std::streamsize>(bytes))) return std::nullopt;
  return apk::inspectManifestAtStart(first);
}

}  // namespace

service::Outcome downloadWhileInstalling(service::app& bridge, const support::Context& ctx,
                                         const relayClient& relay, std::string_view code,
                                         const adb::Target& target, const std::string& apkPath,
                                         adb::Engine& engine) {
  using Side = FirstFailure::Side;
  Figures figures(bridge);
  support::Watermark released;
  FirstFailure failure;
  std::optional<support::Error> downloadError;
  AppGate gate(bridge);
  std::optional<apk::Verdict> blockedAtEnd;
  auto downloadCtx = support::withCancel(ctx);
  auto installCtx = support::withCancel(ctx);

  // Last, so that its thread is joined before anything it uses goes.
  support::ThreadGroup downloader;
  downloader.start([&] {
    bool sized = false;
    std::optional<bool> looksLikeAPK;
    bool manifestTried = false;
    auto checked = [&](std::uint64_t done, std::uint64_t total) {
      if (sized) return;  // later chunks are already counted by `written`
      sized = true;
      released.start(total);
      figures.received(done, total);
    };
    auto written = [&](std::uint64_t inFile, std::uint64_t total) {
      figures.received(inFile, total);
      if (!looksLikeAPK && inFile >= std::min<std::uint64_t>(total, kAPKSignatureSize)) {
        // A file that does not start as an APK does keeps all of its bytes here; the
        // download refuses it at its end with its own message.
        looksLikeAPK = validateAPKFile(apkPath).has_value();
      }
      if (!manifestTried && inFile >= std::min<std::uint64_t>(total, kManifestWindow)) {
        manifestTried = true;
        if (auto manifest =
                manifestAtStart(apkPath, inFile > kManifestWindow ? kManifestWindow : inFile)) {
          auto details = fromManifest(std::move(*manifest), total);
          bridge.setApp(details);
          gate.early(std::move(details));
        }
      }
      if (looksLikeAPK.value_or(false)) released.raise(std::min(inFile, total - 1));
    };
    DownloadEvents events{checked, written,
                          [&](const ChunkRetry& retry) { figures.retrying(retryingText(retry)); },
                          [&](const ChunkRetry&) { figures.retrying(std::nullopt); }};
    auto fetched = relay.download(downloadCtx, code, apkPath, events);
    if (fetched) {
      if (adb::isBundle(apkPath)) {
        gate.bundle();
        released.fail();  // a growing install that got this far stops and hands over
        return;
      }
      // The whole file tells what its first bytes could not: the native code, the label
      // and icon from the resource table. Judged again before the TV gets the last byte.
      std::shared_ptr<const apk::AppDetails> whole;
      if (auto details = apk::inspectFile(apkPath)) {
        whole = std::make_shared<const apk::AppDetails>(std::move(*details));
        bridge.setApp(whole);
      } else if (!gate.hasEarly()) {
        bridge.setAppProblem(apk::kDetailsUnreadable);
      }
      if (auto verdict = gate.ended(whole)) {
        blockedAtEnd = std::move(verdict);
        failure.claim(Side::verdict);
        released.fail();
        installCtx.cancel();
        return;
      }
      released.complete();
      return;
    }
    (void)gate.ended(nullptr);
    downloadError = fetched.error();
    failure.claim(Side::download);
    released.fail();
    installCtx.cancel();
  });

  adb::InstallReport report{
      [&](service::Step step, std::string_view message) { figures.stage(step, message); },
      [&](std::uint64_t done, std::uint64_t) { figures.sent(done); },
      [&](const support::Context& checkCtx, adb::DeviceShell& tv) {
        figures.stage(service::Step::connected, adb::kChecking);
        return gate.check(checkCtx, tv);
      }};
  auto outcome = engine.install(installCtx, target, adb::ApkSource{apkPath, &released}, report);
  if (!outcome.succeeded() && !gate.handedOver()) {
    failure.claim(Side::install);
    downloadCtx.cancel();
  }
  downloader.join();

  if (failure.first() == Side::verdict) return adb::blockedOutcome(*blockedAtEnd);
  if (failure.first() == Side::download) {
    return service::Outcome::failure(std::string(kDownloadFailed) + downloadError->text(),
                                     *downloadError);
  }
  if (gate.handedOver()) return adb::installBundle(bridge, engine, ctx, target, apkPath);
  return outcome;
}

}  // namespace kestrova::sources
