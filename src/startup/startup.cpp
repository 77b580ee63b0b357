#include "startup/startup.hpp"

#include <thread>

#include "adb/engine.hpp"
#include "platform/browser.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "platform/signals.hpp"
#include "service/app.hpp"
#include "service/endpoints.hpp"
#include "service/front.hpp"
#include "service/server.hpp"
#include "sources/relay.hpp"
#include "sources/workspace.hpp"
#include "startup/adb_engine.hpp"
#include "startup/find_adb.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace kestrova::startup {

namespace {
constexpr std::string_view kListenAddress = "127.0.0.1:8765";
constexpr std::string_view kReadyLine = "Kestrova Desktop Bridge setup page is ready at http://";
constexpr auto kShutdownLimit = std::chrono::seconds(5);
}  // namespace

std::string envOr(const char* name, std::string_view fallback) {
  // Through the platform layer: on Windows it reads the value as UTF-8, where getenv would
  // hand over the ANSI code page's rendering of it.
  std::string value = platform::environmentVariable(name).value_or("");
  std::string_view trimmed = support::trimSpace(value);
  return trimmed.empty() ? std::string(fallback) : std::string(trimmed);
}

void cleanupStaleTempDirs() {
  // tempDir() is lexically cleaned already. The comparison stays on our own UTF-8 texts:
  // std::filesystem would read them in the ANSI code page on Windows.
  std::string temp = platform::tempDir();
  for (const auto& name : platform::listByPrefix(temp, std::string(sources::kWorkspacePrefix))) {
    std::string match = platform::joinPath(temp, name);
    // Only entries that really sit in the temporary directory itself are removed.
    if (platform::parentFolder(match) != temp) continue;
    platform::removeAll(match);
  }
}

int run() {
  auto engineChoice = chooseADBEngine(envOr("KESTROVA_ADB", ""), findADB());
  if (!engineChoice) support::logFatal(engineChoice.error().text());
  if (engineChoice->logLine) support::logLine(*engineChoice->logLine);
  std::unique_ptr<adb::Engine> engine;
  if (engineChoice->engine == service::engine::platformTools) {
    engine = std::make_unique<adb::PlatformToolsEngine>(engineChoice->adbPath);
  } else if (engineChoice->engine == service::engine::builtIn) {
    engine = std::make_unique<adb::BuiltInEngine>(adb::userKeySigner);
  }

  auto token = platform::randomToken();
  if (!token) support::logFatal(token.error().text());

  auto relay =
      sources::newRelayClient(envOr("KESTROVA_RELAY_ORIGIN", KESTROVA_DEFAULT_RELAY_ORIGIN));
  if (!relay) support::logFatal(relay.error().text());

  auto listener = service::Listener::open(std::string(kListenAddress));
  if (!listener) {
    support::logFatal("cannot listen on " + std::string(kListenAddress) + ": " +
                      listener.error().text());
  }

  // Only a copy that holds the port may sweep: a second copy that failed above must not
  // remove the workspaces of the one that is running.
  cleanupStaleTempDirs();

  service::app bridge(engineChoice->adbPath, *token, *relay, engineChoice->engine);
  service::Server server(service::routes(bridge, service::bridgeEndpoints(bridge, engine.get())));

  std::thread serving([&server, listener = std::move(*listener)]() mutable {
    support::logLine(std::string(kReadyLine) + std::string(kListenAddress));
    std::thread([] { platform::openBrowser("http://" + std::string(kListenAddress)); }).detach();
    if (auto served = server.serve(std::move(listener)); !served) {
      support::logFatal(served.error().text());
    }
  });

  platform::registerStopSignals();
  platform::waitForStopSignal();

  bridge.cancelOperations();
  {
    auto limit = support::withDeadline(support::Context::background(), kShutdownLimit);
    if (!server.shutdown(limit)) server.close();
  }
  bridge.waitForCleanup();
  serving.join();
  server.stop();
  return 0;
}

}  // namespace kestrova::startup
