#include "sources/kept_upload.hpp"

#include <boost/json/object.hpp>

#include "adb/run_install.hpp"
#include "apk/verdict.hpp"
#include "service/replies.hpp"
#include "sources/install_common.hpp"

namespace kestrova::sources {
namespace {

using support::ErrorKind;

constexpr std::string_view kNothingKept = "the Bridge no longer has the file: choose it again";

}  // namespace

bool KeptUpload::worthKeeping(const service::Outcome& outcome) {
  if (outcome.succeeded() || !outcome.kind) return false;
  switch (*outcome.kind) {
    case ErrorKind::approvalTimedOut:
    case ErrorKind::tvRefused:
    case ErrorKind::tvUnreachable:
    case ErrorKind::tvNoAnswer:
    case ErrorKind::tvOffline:
    case ErrorKind::tvDropped:
    case ErrorKind::tvWantsPairing:
      return true;
    case ErrorKind::installBlocked:
      // Only what the person can change on the TV: room made, the newer version removed.
      // An app for another processor or Android stays blocked however often it is sent.
      return outcome.detail == apk::blockerName(apk::Blocker::tooLarge) ||
             outcome.detail == apk::blockerName(apk::Blocker::newerInstalled);
    default:
      return false;
  }
}

void KeptUpload::keep(Upload upload) {
  std::optional<Upload> earlier;
  {
    std::lock_guard lock(mu_);
    earlier = std::exchange(kept_, std::move(upload));
    since_ = support::Clock::now();
  }
  // The earlier workspace is removed here, outside the lock.
}

std::optional<KeptUpload::Upload> KeptUpload::take() {
  std::optional<Upload> out;
  {
    std::lock_guard lock(mu_);
    out = std::exchange(kept_, std::nullopt);
  }
  if (out && support::Clock::now() - since_ > kKeptUploadLife) return std::nullopt;
  return out;
}

void KeptUpload::clear() { (void)take(); }

void installKept(service::app& bridge, adb::Engine& engine, const support::Context& ctx,
                 const adb::Target& target, KeptUpload::Upload upload, KeptUpload& kept) {
  auto outcome = adb::runInstall(bridge, engine, ctx, target, upload.apkPath);
  if (KeptUpload::worthKeeping(outcome)) kept.keep(std::move(upload));
}

void retryUpload(service::app& bridge, service::Request& request, service::Reply& reply,
                 adb::Engine* engine, const network::TargetValidator& validateTarget,
                 const std::shared_ptr<KeptUpload>& kept) {
  auto target = service::readTargetRequest(request, reply, validateTarget);
  if (!target) return;

  // Nothing kept, nothing changes: the earlier outcome stays on the page.
  auto upload = kept->take();
  if (!upload) {
    return service::writeError(
        reply, 410, support::Error(std::string(kNothingKept), ErrorKind::nothingToRetry));
  }
  if (!bridge.begin(service::Operation::uploadInstall)) {
    kept->keep(std::move(*upload));  // still there for when the slot is free
    return service::writeError(reply, 409, installBusy());
  }
  if (!engine) {
    { auto gone = std::move(upload); }  // removed before the slot is freed
    bridge.finish(service::Outcome::failure(kADBNotFound, ErrorKind::adbMissing));
    return service::writeStatus(reply, 503, bridge);
  }
  bridge.startOperation([&bridge, engine, target = *target, upload = std::move(*upload),
                         kept](const support::Context& ctx) mutable {
    installKept(bridge, *engine, ctx, target, std::move(upload), *kept);
  });
  boost::json::object accepted;
  accepted["state"] = service::state::installing;
  service::writeJSON(reply, 202, accepted);
}

}  // namespace kestrova::sources
