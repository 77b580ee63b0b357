// kestrova-test-label: concurrency
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "e2e/harness.hpp"

namespace kestrova::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The setup text that the log pattern in WithoutAdbLogsSetupThenReadyAndServes spells out
// literally.
const std::string kSetupLine =
    "SETUP REQUIRED: Android Platform Tools were not found. Follow the steps opening in your "
    "browser.";

// With the platform-tools engine chosen and no adb found, the log must hold exactly the setup line
// and then the ready line. The bridge must still serve health and status, hand out a token, open
// the browser once, and exit 0 on SIGINT.
TEST(Startup, WithoutAdbLogsSetupThenReadyAndServes) {
  Netns ns;
  Sandbox box;
  // Each bridge runs in its own network namespace and sandbox, so tests can reuse the same port
  // without clashing.
  Bridge bridge(ns, box, {{"KESTROVA_ADB", "platform-tools"}});
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  // regex_match must cover the whole log: two timestamped lines, each ending in a newline (one is
  // inside the raw string), and nothing else. Any extra log line fails the test.
  std::regex lines(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} SETUP REQUIRED: Android Platform Tools were not found\. Follow the steps opening in your browser\.
\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Kestrova Desktop Bridge setup page is ready at http://127\.0\.0\.1:8765
$)");
  EXPECT_TRUE(std::regex_match(bridge.log(), lines)) << bridge.log();

  auto health = bridge.get("/health");
  ASSERT_TRUE(health);
  // The bodies are compared byte for byte, including key order and the trailing newline.
  EXPECT_EQ(health->body, "{\"adbAvailable\":false,\"adbEngine\":\"none\",\"ok\":true}\n");
  auto status = bridge.get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body,
            "{\"state\":\"disconnected\",\"message\":\"Ready to connect.\",\"operation\":\"none\","
            "\"step\":\"idle\"}\n");
  EXPECT_EQ(status->header("Content-Type"), "application/json");

  auto token = bridge.token();
  // The token must be exactly 64 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  // The recorded open holds the setup page URL followed by one newline, so it must be a single
  // open.
  EXPECT_EQ(box.browserOpened(), "http://127.0.0.1:8765\n");

  bridge.signal(SIGINT);
  EXPECT_EQ(bridge.waitExit(6s), 0);
}

TEST(Startup, TokenDiffersBetweenRuns) {
  std::string first, second;
  // Each pass builds and destroys its own namespace, sandbox and bridge, so the second run starts
  // only after the first has gone.
  for (auto* out : {&first, &second}) {
    Netns ns;
    Sandbox box;
    Bridge bridge(ns, box);
    ASSERT_TRUE(bridge.waitReady()) << bridge.log();
    *out = bridge.token();
  }
  // Only the first token's length is checked; the second only has to differ from it.
  EXPECT_EQ(first.size(), 64u);
  EXPECT_NE(first, second);
}

TEST(Startup, FoundAdbMeansNoSetupLine) {
  Netns ns;
  Sandbox box;
  auto adb = box.root / "adb-anything";
  std::ofstream(adb) << "not even a program";
  // The path is padded with spaces and the file is not a program, yet health must report adb
  // available; finding it at startup does not require running it.
  Bridge bridge(ns, box, {{"KESTROVA_ADB_PATH", "  " + adb.string() + "  "}});
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  EXPECT_EQ(bridge.log().find("SETUP REQUIRED"), std::string::npos);
  EXPECT_EQ(bridge.get("/health")->body,
            "{\"adbAvailable\":true,\"adbEngine\":\"platform-tools\",\"ok\":true}\n");
}

TEST(Startup, SecondCopyCannotListenAndLeavesWorkspacesAlone) {
  Netns ns;
  Sandbox box;
  Bridge first(ns, box);
  ASSERT_TRUE(first.waitReady()) << first.log();
  // Created after the first bridge is ready, so that bridge's startup sweep has already passed it.
  fs::create_directories(box.tmp / "kestrova-bridge-inuse");
  // owner_all gives permissions 0700, the private kind of folder a sweep would remove.
  fs::permissions(box.tmp / "kestrova-bridge-inuse", fs::perms::owner_all);  // one a sweep takes
  Bridge second(ns, box);
  // The second copy must fail to bind, exit with status 1, and leave the private folder in place,
  // since it never held the port.
  EXPECT_EQ(second.waitExit(10s), 1);
  EXPECT_NE(second.log().find(" cannot listen on 127.0.0.1:8765: bind: address already in use\n"),
            std::string::npos)
      << second.log();
  EXPECT_TRUE(fs::exists(box.tmp / "kestrova-bridge-inuse"));
  EXPECT_EQ(first.get("/health")->status, 200);
}

TEST(Startup, StaleWorkspacesAreSweptOnceThePortIsHeld) {
  Netns ns;
  Sandbox box;
  fs::create_directories(box.tmp / "kestrova-bridge-old" / "deep");
  std::ofstream(box.tmp / "kestrova-bridge-old" / "deep" / "upload.apk") << "PK";
  // Only this private directory, with its nested file, should be removed; the file with the same
  // prefix and the folder with another prefix must stay.
  fs::permissions(box.tmp / "kestrova-bridge-old", fs::perms::owner_all);  // as the bridge makes it
  // Not a workspace: the bridge makes folders, private ones, and sweeps nothing else.
  std::ofstream(box.tmp / "kestrova-bridge-file") << "x";
  fs::create_directories(box.tmp / "kestrova-other");
  Bridge bridge(ns, box);
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  // workspaces() does not list kestrova-other, so that folder's survival is checked on its own.
  EXPECT_EQ(box.workspaces(), std::vector<std::string>{"kestrova-bridge-file"});
  EXPECT_TRUE(fs::exists(box.tmp / "kestrova-other"));
}

TEST(Startup, RelayOriginIsCheckedBeforeTheSocketOpens) {
  struct Case {
    std::string origin;
    bool fatal;
  } cases[] = {{"http://relay.example", true},
               {"https://user@relay.example", true},
               {"   ", false},
               {"HTTPS://relay.example:9443/prefix//", false}};
  for (const auto& c : cases) {
    Netns ns;
    Sandbox box;
    fs::create_directories(box.tmp / "kestrova-bridge-keep");
    fs::permissions(box.tmp / "kestrova-bridge-keep", fs::perms::owner_all);
    Bridge bridge(ns, box, {{"KESTROVA_RELAY_ORIGIN", c.origin}});
    if (c.fatal) {
      EXPECT_EQ(bridge.waitExit(10s), 1) << c.origin;
      // The pattern is anchored with \n$, so the origin message must be the last line of the log.
      EXPECT_TRUE(std::regex_search(
          bridge.log(),
          std::regex(R"(\d\d:\d\d:\d\d KESTROVA_RELAY_ORIGIN must be an HTTPS origin\n$)")))
          << bridge.log();
      EXPECT_EQ(bridge.log().find("ready"), std::string::npos);
      // The private folder still being there shows that the sweep had not run when startup
      // stopped.
      EXPECT_TRUE(fs::exists(box.tmp / "kestrova-bridge-keep"))
          << "no sweep before the port is held";
    } else {
      EXPECT_TRUE(bridge.waitReady()) << c.origin << bridge.log();
    }
  }
}

TEST(Startup, StopSignalsExitZero) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    Netns ns;
    Sandbox box;
    Bridge bridge(ns, box);
    ASSERT_TRUE(bridge.waitReady()) << bridge.log();
    // A kept-alive idle connection must not hold the stop up.
    auto idle = testing::RawConnection::open(8765, ns.name());
    ASSERT_TRUE(idle.send(testing::buildRequest("GET", "/health")));
    ASSERT_TRUE(idle.readResponse());
    auto begun = std::chrono::steady_clock::now();
    bridge.signal(sig);
    EXPECT_EQ(bridge.waitExit(6s), 0) << sig << bridge.log();
    // The two-second bound is much tighter than waitExit's six, so a stop that waits on the idle
    // connection fails here even if the bridge still exits in time.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  }
}

TEST(Startup, SlowHeaderIsCutAtFiveSecondsWhileHealthAnswers) {
  Netns ns;
  Sandbox box;
  Bridge bridge(ns, box);
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  auto slow = testing::RawConnection::open(8765, ns.name());
  auto begun = std::chrono::steady_clock::now();
  // The request line and Host header are sent, but the blank line that ends the header never is.
  ASSERT_TRUE(slow.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n"));
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(1s);
    auto t0 = std::chrono::steady_clock::now();
    auto health = bridge.get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // Each health request goes over a new connection and must be answered within 500 ms while the
    // slow one is still open.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    ASSERT_TRUE(slow.send("X-Slow: 1\r\n"));
  }
  EXPECT_TRUE(slow.closedWithin(4s));
  auto elapsed = std::chrono::steady_clock::now() - begun;
  // Header lines go out at about 0, 1, 2 and 3 s, and the close must come between 4.9 and 6.5 s
  // after the start. If each line restarted a five-second limit, the close would come near 8 s and
  // the test would fail.
  EXPECT_GE(elapsed, 4900ms);
  EXPECT_LT(elapsed, 6500ms);
}

}  // namespace
}  // namespace kestrova::e2e
