/*
 * Builds the server's JSON and plain-text replies, and reads the small POST body that names a TV.
 * writeJSON is the one path that sets the JSON content type and the trailing newline; writeError
 * and writeStatus build objects and pass them through it. writeStatus copies the bridge's status
 * once and turns its app, TV and verdict records into nested objects with file-local helpers,
 * leaving absent fields out. readTargetRequest checks method, size, shape and then the caller's
 * validator, writing any refusal itself.
 */
#include "service/replies.hpp"

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "support/io.hpp"
#include "support/json.hpp"

namespace kestrova::service {

void writeJSON(Reply& reply, int status, const boost::json::value& value) {
  // setHeader drops any earlier Content-Type whatever its case, so the reply carries exactly one.
  reply.setHeader("Content-Type", "application/json");
  reply.status = status;
  reply.body = support::encodeJSON(value);
  reply.body += '\n';
}

void writeError(Reply& reply, int status, const support::Error& error) {
  boost::json::object o;
  o["error"] = error.text();
  o["kind"] = support::errorKindName(error.kind());
  writeJSON(reply, status, o);
}

namespace {

boost::json::array strings(const std::vector<std::string>& items) {
  boost::json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

boost::json::object appFacts(const apk::AppDetails& app) {
  const auto& m = app.manifest;
  boost::json::object o;
  o["package"] = m.package;
  // With no label, the package name stands in for it.
  o["label"] = app.label.value_or(m.package);
  if (app.versionName) o["versionName"] = *app.versionName;
  o["versionCode"] = m.versionCode;
  o["size"] = app.size;
  o["minSdk"] = m.minSdkVersion;
  if (m.targetSdkVersion) o["targetSdk"] = *m.targetSdkVersion;
  // Takes a pointer to a bool member, so one scan serves both flags; true when any launchable
  // activity has that flag set, false for an empty list.
  auto has = [&](bool apk::LaunchableActivity::*kind) {
    return std::any_of(m.launchableActivities.begin(), m.launchableActivities.end(),
                       [&](const apk::LaunchableActivity& a) { return a.*kind; });
  };
  o["madeForTv"] = has(&apk::LaunchableActivity::leanback);
  // An app whose only entry is a leanback activity still counts as launchable.
  o["launcher"] =
      has(&apk::LaunchableActivity::leanback) || has(&apk::LaunchableActivity::launcher);
  o["abis"] = strings(app.nativeAbis);
  o["icon"] = app.icon.has_value();
  if (m.split) o["split"] = *m.split;
  if (app.parts) {
    o["parts"] = boost::json::object{{"chosen", app.parts->chosen}, {"total", app.parts->total}};
  }
  return o;
}

boost::json::object tvFacts(const apk::DeviceProfile& tv) {
  boost::json::object o;
  o["model"] = tv.model;
  o["modelName"] = tv.modelName;
  if (!tv.deviceName.empty()) o["name"] = tv.deviceName;
  // An sdk of zero or below is taken as unknown and omitted.
  if (tv.sdk > 0) o["sdk"] = tv.sdk;
  if (!tv.release.empty()) o["release"] = tv.release;
  if (tv.fireOs) o["fireOs"] = *tv.fireOs;
  o["abis"] = strings(tv.abis);
  if (tv.freeBytes) o["freeBytes"] = *tv.freeBytes;
  return o;
}

boost::json::object verdictFacts(const apk::Verdict& v) {
  boost::json::object o;
  if (!v.change.empty()) o["change"] = v.change;
  if (v.blocker) {
    boost::json::object blocked;
    blocked["kind"] = apk::blockerName(*v.blocker);
    blocked["text"] = v.blockedText;
    o["blocked"] = std::move(blocked);
  }
  boost::json::array notes;
  // notes and noteTexts are parallel lists: entry i of one pairs with entry i of the other.
  for (std::size_t i = 0; i < v.notes.size(); ++i) {
    boost::json::object note;
    note["kind"] = apk::noteName(v.notes[i]);
    note["text"] = v.noteTexts[i];
    notes.push_back(std::move(note));
  }
  o["notes"] = std::move(notes);
  return o;
}

}  // namespace

void writeStatus(Reply& reply, int status, const app& bridge) {
  // Every field below is read from this one copy, so the reply cannot mix two states.
  auto current = bridge.currentStatus();
  boost::json::object o;
  o["state"] = current.State;
  o["message"] = current.Message;
  o["operation"] = operationName(current.Op);
  o["step"] = stepName(current.CurrentStep);
  if (current.Run > 0) o["run"] = current.Run;
  if (current.Progress) {
    boost::json::object progress;
    progress["done"] = current.Progress->done;
    progress["total"] = current.Progress->total;
    if (current.Progress->received) progress["received"] = *current.Progress->received;
    o["progress"] = std::move(progress);
  }
  if (current.Kind) o["kind"] = support::errorKindName(*current.Kind);
  if (current.Detail) o["detail"] = *current.Detail;
  if (current.App) o["app"] = appFacts(*current.App);
  if (current.AppProblem) o["appProblem"] = *current.AppProblem;
  if (current.Tv) o["tv"] = tvFacts(*current.Tv);
  if (current.Verdict) o["verdict"] = verdictFacts(*current.Verdict);
  writeJSON(reply, status, o);
}

void plainError(Reply& reply, int status, std::string_view message) {
  // Dropped so that no length set earlier can describe a body other than this message.
  reply.removeHeader("Content-Length");
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.setHeader("X-Content-Type-Options", "nosniff");
  reply.status = status;
  reply.body = std::string(message) + "\n";
}

std::optional<network::Target> readTargetRequest(Request& request, Reply& reply,
                                                 const network::TargetValidator& validateTarget) {
  constexpr std::size_t kBodyLimit = 4096;
  static constexpr std::array<support::JsonField, 2> kTargetFields{{
      {"host", support::JsonKind::string},
      {"port", support::JsonKind::string},
  }};
  if (request.method() != "POST") {
    plainError(reply, 405, kMethodNotAllowed);
    return std::nullopt;
  }
  const support::Error invalid("invalid request", support::ErrorKind::invalidRequest);
  // Asking for 4097 bytes shows a body over 4096 without reading the rest of it.
  auto body = support::readUpTo(request.body(), kBodyLimit + 1);
  if (!body || body->size() > kBodyLimit) {
    // Only an oversized body leaves unread bytes on the connection, so only then is it closed
    // after the reply; a failed read is not marked here.
    if (body) request.closeAfterReply();
    writeError(reply, 400, invalid);
    return std::nullopt;
  }
  auto decoded = support::decodeRecord(*body, kTargetFields, support::UnknownKeys::refuse);
  // decoded->end is where the JSON value stopped; trailing text such as {"host":"a","port":"1"} x
  // is refused, as are unknown keys.
  if (!decoded || !support::onlyJsonSpace(std::string_view(*body).substr(decoded->end))) {
    writeError(reply, 400, invalid);
    return std::nullopt;
  }
  // Both fields go to the caller's validator as strings, and its error is returned with 400.
  auto target = validateTarget(decoded->record.string("host"), decoded->record.string("port"));
  if (!target) {
    writeError(reply, 400, target.error());
    return std::nullopt;
  }
  return *target;
}

}  // namespace kestrova::service
