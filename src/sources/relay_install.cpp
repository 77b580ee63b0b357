#include "sources/relay_install.hpp"

#include <boost/json/object.hpp>

#include "adb/run_install.hpp"
#include "platform/files.hpp"
#include "service/replies.hpp"
#include "sources/relay.hpp"
#include "sources/relay_pipeline.hpp"
#include "sources/workspace.hpp"
#include "support/io.hpp"
#include "support/json.hpp"

namespace kestrova::sources {

namespace {

constexpr std::string_view kInvalidRequest = "invalid request";
constexpr std::string_view kAcceptedState = "downloading";
constexpr std::string_view kRelayAPKName = "relay.apk";

// Only this much of the body is ever read: a plain cut, not a cap that answers an error.
constexpr std::size_t kCodeRequestWindow = 16'384;

constexpr support::JsonField kCodeRequestFields[] = {
    {"code", support::JsonKind::string},
    {"host", support::JsonKind::string},
    {"port", support::JsonKind::string},
};

}  // namespace

void installCode(service::app& bridge, service::Request& request, service::Reply& reply,
                 adb::Engine* engine, const network::TargetValidator& validateTarget) {
  if (request.method() != "POST") {
    service::plainError(reply, 405, service::kMethodNotAllowed);
    return;
  }

  // The whole request is checked before the slot is taken: a bad request never disturbs
  // an operation that is running.
  const support::Error invalid(std::string(kInvalidRequest), support::ErrorKind::invalidRequest);
  auto window = support::readUpTo(request.body(), kCodeRequestWindow);
  if (!window) return service::writeError(reply, 400, invalid);
  auto decoded = support::decodeRecord(*window, kCodeRequestFields, support::UnknownKeys::refuse);
  if (!decoded) return service::writeError(reply, 400, invalid);
  const auto& fields = decoded->record;
  auto target = validateTarget(fields.string("host"), fields.string("port"));
  if (!target) return service::writeError(reply, 400, target.error());
  std::string code = fields.string("code");
  if (auto valid = validateCode(code); !valid)
    return service::writeError(reply, 400, valid.error());

  if (!bridge.begin(service::Operation::relayInstall)) {
    return service::writeError(reply, 409, installBusy());
  }
  // From here every exit finishes the operation or hands the slot to the background task.
  if (!engine) {
    bridge.finish(service::Outcome::failure(kADBNotFound, support::ErrorKind::adbMissing));
    return service::writeStatus(reply, 503, bridge);
  }
  auto ws = Workspace::create();
  if (!ws) {
    bridge.finish(service::Outcome::failure(ws.error()));
    return service::writeStatus(reply, 500, bridge);
  }
  std::string apkPath = platform::joinPath(ws->path(), std::string(kRelayAPKName));
  auto file = platform::File::createExclusive(apkPath);
  if (!file) {
    { Workspace gone = std::move(*ws); }  // removed before the slot is freed
    bridge.finish(service::Outcome::failure(file.error()));
    return service::writeStatus(reply, 500, bridge);
  }
  (void)file->close();  // stays empty; the download reopens it with truncation

  bridge.update(service::Step::downloading, kDownloading);
  // The operation owns the workspace from here: it goes when the operation ends, however
  // it ends.
  bridge.startOperation([&bridge, engine, code = std::move(code), target = *target,
                         ws = std::move(*ws), apkPath](const support::Context& ctx) mutable {
    if (engine->sendsGrowingFile()) {
      auto outcome =
          downloadWhileInstalling(bridge, ctx, *bridge.relay, code, target, apkPath, *engine);
      { Workspace gone = std::move(ws); }  // cleared before the slot frees, however it ended
      bridge.finish(outcome);
      return;
    }
    // The figures stay on the card while a chunk waits to be fetched again.
    std::optional<service::transferProgress> figures;
    DownloadEvents events;
    events.checked = [&](std::uint64_t done, std::uint64_t total) {
      figures = service::transferProgress{done, total, std::nullopt};
      bridge.setProgress(done, total);
    };
    events.retrying = [&](const ChunkRetry& retry) {
      bridge.update(service::Step::downloading, retryingText(retry), figures);
    };
    events.resumed = [&](const ChunkRetry&) {
      bridge.update(service::Step::downloading, kDownloading, figures);
    };
    auto fetched = bridge.relay->download(ctx, code, apkPath, events);
    if (!fetched) {
      { Workspace gone = std::move(ws); }  // a failed download is cleared before the slot frees
      bridge.finish(service::Outcome::failure(std::string(kDownloadFailed) + fetched.error().text(),
                                              fetched.error()));
      return;
    }
    adb::runInstall(bridge, *engine, ctx, target, apkPath);
  });

  boost::json::object accepted;
  accepted["state"] = kAcceptedState;
  service::writeJSON(reply, 202, accepted);
}

}  // namespace kestrova::sources
