// kestrova-test-label: concurrency
// The device flows as a user drives them over HTTP: an upload installed through a
// scripted adb, a shell command, a relay-code install from a loopback HTTPS relay, and a
// discovery scan over a test LAN made of veth addresses inside the bridge's namespace.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/fixtures.hpp"
#include "e2e/harness.hpp"
#include "fakes/fake_relay_harness.hpp"

namespace kestrova::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A 3 MiB upload under a Windows-style filename, with spaces round the host and an empty port,
// must be accepted, reach success, and reach the fake adb byte for byte after the usual adb steps.
TEST(Flows, UploadInstallsTheExactBytesThroughAdb) {
  Netns ns;
  AdbFixture fx;
  std::ofstream(fx.script) << happyAdb(fx.copied);
  Bridge bridge(ns, fx.box, fx.env());
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();

  // 3 << 20 is 3,145,728 bytes beginning with the ZIP signature that apkBytes writes.
  std::string apk = apkBytes(3 << 20);
  auto r = upload(bridge,
                  multipart("XyZ", {{"host", "", " 10.77.0.5 "},
                                    {"port", "", ""},
                                    {"apk", "C:\\Users\\me\\Game.APK", apk}}),
                  "XyZ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202) << r->body;
  EXPECT_EQ(r->body, "{\"state\":\"installing\"}\n");
  // waitForFinal drops app, appProblem, tv and verdict, so only the operation's own fields are
  // compared; run is 1 as this is the bridge's first operation.
  EXPECT_EQ(waitForFinal(bridge),
            "{\"state\":\"success\",\"message\":\"APK installed successfully.\",\"operation\":"
            "\"upload_install\",\"step\":\"done\",\"run\":1}\n");
  EXPECT_EQ(slurp(fx.copied), apk);
  std::string log = slurp(fx.log);
  EXPECT_NE(log.find("[\"start-server\"]"), std::string::npos) << log;
  EXPECT_NE(log.find("[\"connect\",\"10.77.0.5:5555\"]"), std::string::npos) << log;
  EXPECT_NE(log.find("[\"-s\",\"10.77.0.5:5555\",\"get-state\"]"), std::string::npos) << log;
  // The upload path is matched loosely, any directory named kestrova-bridge-something holding
  // upload.apk, since the workspace name changes from run to run.
  std::regex install(
      R"(\["-s","10\.77\.0\.5:5555","install","-r","[^"]*/kestrova-bridge-[^"/]+/upload\.apk"\])");
  EXPECT_TRUE(std::regex_search(log, install)) << log;
  // Once the install is over, the workspace under TMPDIR is gone.
  EXPECT_TRUE(fx.box.workspaces().empty());
}

// Every refused upload answers 400 with the same message and kind that the status record then
// holds, leaves no workspace, and never reaches adb.
TEST(Flows, RefusedUploadsSayWhyAndLeaveNothing) {
  Netns ns;
  AdbFixture fx;
  std::ofstream(fx.script) << happyAdb(fx.copied);
  Bridge bridge(ns, fx.box, fx.env());
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  // The cases cover a wrong extension, a public address, a body that is not ZIP, a missing apk
  // field and a body that ends mid-file with no closing boundary.
  struct Case {
    std::string body;
    std::string error;
    std::string kind;
  } cases[] = {
      {multipart("b", {{"host", "", "10.77.0.5"}, {"apk", "game.apk.zip", apkBytes(10)}}),
       "only .apk files and app bundles (.apks, .xapk, .apkm) are accepted", "not_apk"},
      {multipart("b", {{"host", "", "8.8.8.8"}, {"apk", "game.apk", apkBytes(10)}}),
       "enter a private local-network IPv4 address", "invalid_address"},
      {multipart("b", {{"host", "", "10.77.0.5"}, {"apk", "game.apk", "<html>"}}),
       "download is not a valid APK/ZIP file", "not_apk"},
      {multipart("b", {{"host", "", "10.77.0.5"}}),
       "multipart field \xE2\x80\x9C"
       "apk\xE2\x80\x9D is required",
       "invalid_request"},
      {"--b\r\nContent-Disposition: form-data; name=\"apk\"; filename=\"a.apk\"\r\n\r\nPK\x03\x04 "
       "cut",
       "could not save upload: the upload was cut off before the whole file arrived", "cut_off"},
  };
  // Each refusal is an operation of its own, numbered in turn.
  int run = 0;
  for (const auto& c : cases) {
    ++run;
    auto r = upload(bridge, c.body, "b");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "{\"error\":\"" + c.error + "\",\"kind\":\"" + c.kind + "\"}\n");
    // The status is read once, right after the response, without polling: the test expects a
    // refusal to be final by the time its 400 arrives.
    auto status = bridge.get("/api/status");
    EXPECT_EQ(status->body, "{\"state\":\"actionable_failure\",\"message\":\"" + c.error +
                                "\",\"operation\":\"upload_install\",\"step\":\"done\",\"run\":" +
                                std::to_string(run) + ",\"kind\":\"" + c.kind + "\"}\n");
    EXPECT_TRUE(fx.box.workspaces().empty()) << c.error;
  }
  EXPECT_FALSE(fs::exists(fx.log)) << "adb never ran";
}

// The temporary folder on a small tmpfs of its own: the APK does not fit, and the page is
// told why in the words a person can act on.
TEST(Flows, AnUploadThatFillsTheDiskSaysSo) {
  Netns ns;
  AdbFixture fx;
  std::ofstream(fx.script) << happyAdb(fx.copied);
  // The tmpfs is mounted over the sandbox's tmp, the bridge's TMPDIR, when small is built, and is
  // unmounted when it is destroyed; at is declared before mounted because the mount reads it.
  // Being declared after fx and before bridge, it is unmounted after the bridge stops and before
  // the sandbox is removed.
  struct Tmpfs {
    std::string at;
    bool mounted = sh("mount -t tmpfs -o size=1m,mode=0700 kestrova-full '" + at + "'") == 0;
    ~Tmpfs() {
      if (mounted) sh("umount '" + at + "'");
    }
  } small{fx.box.tmp.string()};
  ASSERT_TRUE(small.mounted);
  Bridge bridge(ns, fx.box, fx.env());
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  // 3 MiB cannot fit in the 1 MiB tmpfs, so saving the upload fails part way.
  auto r = upload(
      bridge, multipart("b", {{"host", "", "10.77.0.5"}, {"apk", "game.apk", apkBytes(3 << 20)}}),
      "b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body,
            "{\"error\":\"could not save upload: the disk is full\",\"kind\":\"disk_full\"}\n");
  // Even after a failed write, the partial workspace is removed.
  EXPECT_TRUE(fx.box.workspaces().empty());
  EXPECT_FALSE(fs::exists(fx.log)) << "adb never ran";
}

TEST(Flows, ShellCommandReturnsItsOutput) {
  Netns ns;
  AdbFixture fx;
  std::ofstream(fx.script) << happyAdb(fx.copied);
  Bridge bridge(ns, fx.box, fx.env());
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  // The logged argument is "echo hi", so the bridge trims the command before passing it to adb
  // shell.
  auto r = bridge.postJSON("/api/adb/shell",
                           R"({"host":"10.77.0.5","port":"","command":"  echo hi  "})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true,\"output\":\"hi \\u003cb\\u003e\\u0026\\u003c/b\\u003e\\n\"}\n");
  EXPECT_NE(slurp(fx.log).find("[\"-s\",\"10.77.0.5:5555\",\"shell\",\"echo hi\"]"),
            std::string::npos);
  EXPECT_EQ(bridge.get("/api/status")->body,
            "{\"state\":\"success\",\"message\":\"ADB shell command completed.\",\"operation\":"
            "\"shell\",\"step\":\"done\",\"run\":1}\n");
}

TEST(Flows, RelayCodeInstallsAndAMissingCodeSaysSo) {
  Netns ns;
  AdbFixture fx;
  std::ofstream(fx.script) << happyAdb(fx.copied);
  testing::TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  // The script offers code 123456 as an APK of 20,971,521 bytes named Demo and answers
  // /info/654321 with 404; the constructor waits for the relay to print its port.
  RelayInNamespace relay(ns, certs,
                         "apk 123456 20971521 Demo\n"
                         "on /info/654321\nstatus 404 Not Found\nbody   no such code\\n\n",
                         fx.box.root);
  ASSERT_GT(relay.port(), 0);
  auto env = fx.env();
  // The bridge is pointed at the relay through KESTROVA_RELAY_ORIGIN, and SSL_CERT_FILE makes it
  // trust the test CA behind the localhost certificate.
  env["KESTROVA_RELAY_ORIGIN"] = "https://localhost:" + std::to_string(relay.port());
  env["SSL_CERT_FILE"] = certs.caFile();
  Bridge bridge(ns, fx.box, env);
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();

  auto r =
      bridge.postJSON("/api/install/code", R"({"code":"123456","host":"10.77.0.5","port":"5555"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202) << r->body;
  EXPECT_EQ(r->body, "{\"state\":\"downloading\"}\n");
  EXPECT_EQ(waitForFinal(bridge, 60s),
            "{\"state\":\"success\",\"message\":\"APK installed successfully.\",\"operation\":"
            "\"relay_install\",\"step\":\"done\",\"run\":1}\n");
  std::string installed = slurp(fx.copied);
  // The size is one byte past 20 MiB; the relay's log must show chunks 0 and 1, both under one
  // 64-hex download identifier.
  ASSERT_EQ(installed.size(), 20971521u);
  EXPECT_EQ(installed.substr(0, 4), std::string("PK\x03\x04", 4));
  std::regex chunks(
      R"(GET /download/123456/chunk/0 ([0-9a-f]{64})\nGET /download/123456/chunk/1 ([0-9a-f]{64})\n)");
  std::smatch m;
  auto requests = relay.requests();
  ASSERT_TRUE(std::regex_search(requests, m, chunks)) << requests;
  EXPECT_EQ(m[1], m[2]) << "one download identifier for every chunk";

  // A second operation on the same bridge, so its run is 2; the empty port is accepted here too.
  auto missing =
      bridge.postJSON("/api/install/code", R"({"code":"654321","host":"10.77.0.5","port":""})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 202);
  // The relay's 404 becomes an actionable relay_refused failure, with the relay's body in the
  // message and the HTTP status in detail.
  EXPECT_EQ(waitForFinal(bridge),
            "{\"state\":\"actionable_failure\",\"message\":\"Relay download failed: relay returned "
            "HTTP 404: no such code\",\"operation\":\"relay_install\",\"step\":\"done\","
            "\"run\":2,\"kind\":\"relay_refused\",\"detail\":\"404\"}\n");
  EXPECT_TRUE(fx.box.workspaces().empty());
}

TEST(Flows, ScanListsTheListeningHostsInTextOrder) {
  Netns ns;
  Sandbox box;
  TestLan lan(ns);
  for (auto ip : {"10.77.5.2", "10.77.5.10", "10.77.5.100"}) lan.addDevice(ip);
  ASSERT_EQ(lan.listening(), 3u);
  Bridge bridge(ns, box);
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  auto begun = std::chrono::steady_clock::now();
  auto r = bridge.postJSON("/api/adb/scan", "{}");
  auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const std::string suggestion =
      "ADB's TCP port is reachable. Select this host to connect through the Bridge and approve "
      "the debugging prompt on the device if asked.";
  auto result = [&](const std::string& host) {
    return "{\"host\":\"" + host +
           "\",\"port\":5555,\"status\":\"adb_port_reachable\",\"suggestion\":\"" + suggestion +
           "\"}";
  };
  EXPECT_EQ(r->body,
            "{\"state\":\"success\",\"message\":\"Found reachable TCP endpoint(s). Discovery only "
            "checked the selected port; it did not connect to ADB or run shell "
            "commands.\",\"port\":5555,\"networks\":[\"10.77.5.0/24\"],\"scannedHosts\":254,"
            "\"results\":[" +
                result("10.77.5.10") + "," + result("10.77.5.100") + "," + result("10.77.5.2") +
                "]}\n");
  // The silent hosts must not each cost a full dial in turn: the whole sweep of 254 hosts returns
  // within 9 seconds.
  EXPECT_LT(took, 9s);
  EXPECT_NE(bridge.get("/api/status")->body.find("\"state\":\"success\""), std::string::npos);
}

TEST(Flows, ClientLeavingMidScanCancelsItAndFreesTheSlot) {
  Netns ns;
  Sandbox box;
  TestLan lan(ns);
  Bridge bridge(ns, box);
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  {
    auto c = testing::RawConnection::open(8765, ns.name());
    ASSERT_TRUE(c.send(testing::buildRequest(
        "POST", "/api/adb/scan", {{"X-CSRF-Token", bridge.token()}}, "{\"host\":\"10.77.5.9\"}")));
    // A SYN-SENT socket to port 5555 shows the scan is under way before the client leaves.
    ASSERT_TRUE(waitUntil([&] { return scanDialling(ns); })) << "the scan never got under way";
  }
  // The 5-second limit checks that the client leaving ends the scan promptly instead of after its
  // dials run out.
  std::string final = waitForFinal(bridge, 5s);
  EXPECT_EQ(final,
            "{\"state\":\"actionable_failure\",\"message\":\"Discovery was cancelled because the "
            "Bridge is closing or the request ended.\",\"operation\":\"scan\",\"step\":\"done\","
            "\"run\":1,\"kind\":\"cancelled\"}\n");
  // A second scan, with a blank host and port 0, is answered 200 right after the cancelled one
  // ended.
  auto again = bridge.postJSON("/api/adb/scan", "{\"port\":0,\"host\":\"  \"}");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << "the slot is free again";
}

}  // namespace
}  // namespace kestrova::e2e
