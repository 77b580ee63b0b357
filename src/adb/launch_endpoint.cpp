/*
 * Serves the launch request by opening the app the bridge last recorded as installed on the
 * checked target, choosing the TV launcher when any launchable activity is leanback. An app with
 * no valid package name is refused with 409, and one with nothing to open gets 200 with ok false,
 * both before the operation slot is taken. Once begin succeeds, every path calls finish: a missing
 * engine, a launch that worked and one that failed.
 */
#include "adb/launch_endpoint.hpp"

#include <algorithm>
#include <boost/json/object.hpp>

#include "adb/device_facts.hpp"
#include "service/replies.hpp"

namespace kestrova::adb {
namespace {

using support::ErrorKind;

constexpr std::string_view kNothingInstalled = "install an app first";
constexpr std::string_view kNoADB = "ADB not found";
constexpr std::string_view kNoADBStatus =
    "ADB was not found. Install Android Platform Tools, then restart.";
constexpr std::string_view kManageApps = "Settings > Applications > Manage Installed Applications";

// Falls back to the package name when the app has no label of its own.
std::string labelOf(const apk::AppDetails& app) { return app.label.value_or(app.manifest.package); }

}  // namespace

void launchApp(service::app& bridge, service::Request& request, service::Reply& reply,
               Engine* engine, const network::TargetValidator& validateTarget) {
  auto target = service::readTargetRequest(request, reply, validateTarget);
  if (!target) return;

  auto app = bridge.installedApp();
  // The package name came from an APK: only a well-formed one goes into a command line.
  if (!app || !isPackageName(app->manifest.package)) {
    return service::writeError(
        reply, 409, support::Error(std::string(kNothingInstalled), ErrorKind::invalidRequest));
  }
  const auto& activities = app->manifest.launchableActivities;
  bool tv = std::any_of(activities.begin(), activities.end(),
                        [](const apk::LaunchableActivity& a) { return a.leanback; });
  bool phone = std::any_of(activities.begin(), activities.end(),
                           [](const apk::LaunchableActivity& a) { return a.launcher; });
  const std::string label = labelOf(*app);
  if (!tv && !phone) {
    boost::json::object answer;
    answer["ok"] = false;
    answer["error"] =
        label + " has nothing to open on the TV. It is listed in " + std::string(kManageApps) + ".";
    answer["kind"] = support::errorKindName(ErrorKind::appNotOpened);
    return service::writeJSON(reply, 200, answer);
  }

  // When begin refuses, the reply is 409 and finish is not called.
  if (!bridge.begin(service::Operation::launch)) {
    return service::writeError(reply, 409, service::anotherADBOperation());
  }
  if (!engine) {
    bridge.finish(service::Outcome::failure(kNoADBStatus, ErrorKind::adbMissing));
    return service::writeError(reply, 503,
                               support::Error(std::string(kNoADB), ErrorKind::adbMissing));
  }
  bridge.update(service::Step::running, "Opening " + label + " on the TV…");
  // The bridge's context, as for the shell: a page that goes away does not cut the start.
  auto result = engine->shell(bridge.ctx(), *target, launchCommand(app->manifest.package, tv));

  boost::json::object answer;
  // Success needs both a shell run without error and output that launched accepts; a clean exit
  // alone is not enough.
  if (!result.error && launched(result.output)) {
    std::string message = "Opened " + label + " on the TV.";
    bridge.finish(service::Outcome::success(message));
    answer["ok"] = true;
    answer["message"] = message;
  } else {
    // The shell's own words when the TV could not be reached or asked; the launcher's
    // refusal otherwise.
    support::Error why =
        result.error && !result.error->is(ErrorKind::commandFailed)
            ? *result.error
            : support::Error("Could not open " + label + " on the TV. Find it in " +
                                 std::string(kManageApps) + ".",
                             ErrorKind::appNotOpened);
    bridge.finish(service::Outcome::failure(why));
    answer["ok"] = false;
    answer["error"] = why.text();
    answer["kind"] = support::errorKindName(why.kind());
  }
  // The status is 200 whether or not the app opened; ok and kind carry the result.
  service::writeJSON(reply, 200, answer);
}

}  // namespace kestrova::adb
