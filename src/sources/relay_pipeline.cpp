#include "sources/relay_pipeline.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "sources/workspace.hpp"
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
  enum class Side { none, download, install };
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
  auto downloadCtx = support::withCancel(ctx);
  auto installCtx = support::withCancel(ctx);

  // Last, so that its thread is joined before anything it uses goes.
  support::ThreadGroup downloader;
  downloader.start([&] {
    bool sized = false;
    std::optional<bool> looksLikeAPK;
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
      if (looksLikeAPK.value_or(false)) released.raise(std::min(inFile, total - 1));
    };
    DownloadEvents events{checked, written,
                          [&](const ChunkRetry& retry) { figures.retrying(retryingText(retry)); },
                          [&](const ChunkRetry&) { figures.retrying(std::nullopt); }};
    auto fetched = relay.download(downloadCtx, code, apkPath, events);
    if (fetched) {
      released.complete();
      return;
    }
    downloadError = fetched.error();
    failure.claim(Side::download);
    released.fail();
    installCtx.cancel();
  });

  adb::InstallReport report{
      [&](service::Step step, std::string_view message) { figures.stage(step, message); },
      [&](std::uint64_t done, std::uint64_t) { figures.sent(done); }};
  auto outcome = engine.install(installCtx, target, adb::ApkSource{apkPath, &released}, report);
  if (!outcome.succeeded()) {
    failure.claim(Side::install);
    downloadCtx.cancel();
  }
  downloader.join();

  if (failure.first() == Side::download) {
    return service::Outcome::failure(std::string(kDownloadFailed) + downloadError->text(),
                                     *downloadError);
  }
  return outcome;
}

}  // namespace kestrova::sources
