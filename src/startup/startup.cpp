#include "startup/startup.hpp"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <thread>

#include "adb/client/engine.hpp"
#include "adb/tool/engine.hpp"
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
#include "support/thread_group.hpp"

namespace kestrova::startup {

namespace {
constexpr support::IPv4Endpoint kListenAddress{{127, 0, 0, 1}, 8765};
constexpr std::string_view kReadyLine = "Kestrova Desktop Bridge setup page is ready at http://";
constexpr auto kShutdownLimit = std::chrono::seconds(5);
constexpr auto kHealthProbeLimit = std::chrono::seconds(2);

std::string pageAddress() { return "http://" + kListenAddress.text(); }

}  // namespace

bool bridgeAnswersAt(const support::IPv4Endpoint& address) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;

  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  http::request<http::empty_body> request(http::verb::get, "/health", 11);
  request.set(http::field::host, address.text());
  request.set(http::field::connection, "close");
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(4096);
  bool answered = false;

  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4(address.address), address.port);
  // One time limit for the whole exchange: a holder that accepts and then says nothing is
  // not taken for the bridge.
  stream.expires_after(kHealthProbeLimit);
  stream.async_connect(endpoint, [&](beast::error_code connectError) {
    if (connectError) return;
    http::async_write(stream, request, [&](beast::error_code writeError, std::size_t) {
      if (writeError) return;
      http::async_read(stream, buffer, parser,
                       [&](beast::error_code readError, std::size_t) { answered = !readError; });
    });
  });
  ioc.run();
  if (!answered || parser.get().result() != http::status::ok) return false;

  // This bridge's own health answer, and nothing that merely looks like JSON.
  boost::system::error_code ec;
  auto value = boost::json::parse(parser.get().body(), ec);
  if (ec || !value.is_object()) return false;
  const auto& health = value.as_object();
  auto ok = health.if_contains("ok");
  auto adb = health.if_contains("adbAvailable");
  return ok && ok->is_bool() && ok->as_bool() && adb && adb->is_bool();
}

std::string envOr(const char* name, std::string_view fallback) {
  // Through the platform layer: on Windows it reads the value as UTF-8, where getenv would
  // hand over the ANSI code page's rendering of it.
  std::string value = platform::environmentVariable(name).value_or("");
  std::string_view trimmed = support::trimSpace(value);
  return trimmed.empty() ? std::string(fallback) : std::string(trimmed);
}

void cleanupStaleTempDirs() {
  // The temporary folder may be shared with other users (/tmp): whatever they put there
  // under our prefix, a link above all, is none of ours. Only a private folder of this
  // user's goes, removed without following a link, and its name is never resolved as a path
  // again once it was checked.
  std::string temp = platform::tempDir();
  for (const auto& name : platform::listByPrefix(temp, std::string(sources::kWorkspacePrefix))) {
    platform::removePrivateDir(temp, name);
  }
}

int run() {
  auto found = findADB();
  // A script named as adb is never run; the user learns why, and the bridge goes on as
  // without adb (the built-in client, or the setup steps, as KESTROVA_ADB says).
  if (!found && found.error().is(support::ErrorKind::programRefused)) {
    support::logLine(found.error().text());
  }
  auto engineChoice = chooseADBEngine(envOr("KESTROVA_ADB", ""), found);
  if (!engineChoice) support::logFatal(engineChoice.error().text());
  if (engineChoice->logLine) support::logLine(*engineChoice->logLine);
  std::unique_ptr<adb::Engine> engine;
  if (engineChoice->engine == service::engine::platformTools) {
    engine = std::make_unique<adb::tool::PlatformToolsEngine>(engineChoice->adbPath);
  } else if (engineChoice->engine == service::engine::builtIn) {
    engine = std::make_unique<adb::client::BuiltInEngine>(adb::client::userKeySigner);
  }

  auto token = platform::randomToken();
  if (!token) support::logFatal(token.error().text());

  auto relay =
      sources::newRelayClient(envOr("KESTROVA_RELAY_ORIGIN", KESTROVA_DEFAULT_RELAY_ORIGIN));
  if (!relay) support::logFatal(relay.error().text());

  // [::1] on the same port as well: a browser may try it first for "localhost".
  auto listener = service::Listener::open(kListenAddress, true);
  if (!listener) {
    // A second double-click still leads somewhere: when the port's holder is this bridge,
    // its page opens before this copy gives up.
    if (bridgeAnswersAt(kListenAddress)) platform::openBrowser(pageAddress());
    support::logFatal("cannot listen on " + kListenAddress.text() + ": " + listener.error().text());
  }

  // Only a copy that holds the port may sweep: a second copy that failed above must not
  // remove the workspaces of the one that is running.
  cleanupStaleTempDirs();

  service::app bridge(engineChoice->adbPath, *token, *relay, engineChoice->engine);
  // Everything the device endpoints use of the world is bound here, once.
  service::DeviceSeams seams;
  seams.engine = engine.get();
  service::Server server(service::routes(bridge, service::bridgeEndpoints(bridge, seams)));

  // A stop that comes before serving has begun ends serving with "server closed": that is
  // the orderly stop, not a failure to report.
  std::atomic<bool> stopping = false;
  // The page opens beside serving, which starts at once. openBrowser only starts the
  // system's opener and returns, so waiting for this thread at exit waits for no browser.
  support::ThreadGroup opener;
  std::thread serving([&server, &stopping, &opener, listener = std::move(*listener)]() mutable {
    support::logLine(std::string(kReadyLine) + kListenAddress.text());
    opener.start([] { platform::openBrowser(pageAddress()); });
    if (auto served = server.serve(std::move(listener)); !served && !stopping) {
      support::logFatal(served.error().text());
    }
  });

  platform::registerStopSignals();
  platform::waitForStopSignal();

  stopping = true;
  bridge.cancelOperations();
  {
    auto limit = support::withDeadline(support::Context::background(), kShutdownLimit);
    if (!server.shutdown(limit)) server.close();
  }
  bridge.waitForCleanup();
  serving.join();
  opener.join();
  server.stop();
  return 0;
}

}  // namespace kestrova::startup
