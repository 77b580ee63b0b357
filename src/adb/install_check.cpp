#include "adb/install_check.hpp"

#include "adb/device_facts.hpp"
#include "support/log.hpp"

namespace kestrova::adb {

support::Result<apk::DeviceProfile> readDevice(const support::Context& ctx, DeviceShell& tv,
                                               std::string_view package) {
  auto facts = tv.run(ctx, deviceFactsCommand());
  if (!facts) return std::unexpected(facts.error());
  // A shell that did not run the list to its end (an odd shell, output cut short) tells
  // nothing to go by.
  if (!endsFacts(*facts)) {
    return support::fail("the TV's shell did not answer the questions",
                         support::ErrorKind::malformed);
  }
  auto profile = parseDeviceFacts(*facts);
  if (isPackageName(package)) {
    // Without an answer the installed version stays unknown, and nothing is judged on it.
    if (auto listed = tv.run(ctx, installedVersionCommand(package))) {
      profile.installed = parseInstalledVersion(*listed);
      profile.installedKnown = knowsInstalledVersion(*listed);
    }
  }
  return profile;
}

service::Outcome blockedOutcome(const apk::Verdict& verdict) {
  return service::Outcome::failure(
      verdict.blockedText, support::Error(verdict.blockedText, support::ErrorKind::installBlocked,
                                          std::string(apk::blockerName(*verdict.blocker))));
}

CheckFn checkApp(service::app& bridge, std::shared_ptr<const apk::AppDetails> app) {
  return [&bridge, app = std::move(app)](const support::Context& ctx,
                                         DeviceShell& shell) -> std::optional<service::Outcome> {
    bridge.update(service::Step::connected, kChecking);
    auto tv = readDevice(ctx, shell, app ? std::string_view(app->manifest.package) : "");
    if (!tv) {
      support::logLine("The TV's facts could not be read: " + tv.error().text());
      return std::nullopt;
    }
    bridge.setTv(*tv);
    if (!app) return std::nullopt;
    auto verdict = apk::judge(*app, *tv);
    bridge.setVerdict(verdict);
    if (verdict.blocked()) return blockedOutcome(verdict);
    return std::nullopt;
  };
}

}  // namespace kestrova::adb
