// The built-in ADB engine through the real binary: no adb anywhere, so the bridge speaks
// the ADB protocol itself to an emulated Fire TV (tests/fakes/adb_emulator.py) that
// listens on a private address inside the bridge's own namespace. The emulator's event
// log is the TV's side of the story: prompts shown, keys trusted, the bytes it received.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/fixtures.hpp"
#include "e2e/harness.hpp"
#include "fakes/fake_relay_harness.hpp"

namespace kestrova::e2e {
namespace {

const std::string kApproveStatus =
    "{\"state\":\"awaiting_authorization\",\"message\":\"Approve the prompt on your Fire TV: tick "
    "“Always allow from this computer”, then choose "
    "Allow.\",\"operation\":\"upload_install\",\"step\":\"awaiting_approval\",\"run\":1}\n";
const std::string kBuiltInLine = "The bridge uses its built-in ADB connection.";
// The record of an install that succeeded, the run-th operation since the start.
std::string installed(std::string_view operation, int run) {
  return "{\"state\":\"success\",\"message\":\"APK installed successfully.\",\"operation\":\"" +
         std::string(operation) + "\",\"step\":\"done\",\"run\":" + std::to_string(run) + "}\n";
}

// The page's upload of apk to the TV.
std::optional<testing::RawResponse> uploadToTv(Bridge& bridge, const std::string& apk) {
  return upload(bridge, multipart("b", {{"host", "", kTv}, {"apk", "game.apk", apk}}), "b");
}

std::string status(Bridge& bridge) {
  auto r = bridge.get("/api/status");
  return r ? withoutFacts(r->body) : "";
}

TEST(BuiltInAdb, FirstInstallWaitsForTheTvsApprovalAndSendsTheExactBytes) {
  TvNetns ns;
  Sandbox box;
  EmulatedTv tv(ns, box.root,
                {"--prompt", "signal", "--pm-answer", "Success\n", "--pm-answer",
                 "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n"});
  ASSERT_TRUE(tv.listening()) << slurp(box.root / "tv.err");
  Bridge bridge(ns, box);
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  EXPECT_EQ(bridge.log().find("SETUP REQUIRED"), std::string::npos) << bridge.log();
  EXPECT_NE(bridge.log().find(kBuiltInLine), std::string::npos) << bridge.log();
  EXPECT_EQ(bridge.get("/health")->body,
            "{\"adbAvailable\":true,\"adbEngine\":\"built-in\",\"ok\":true}\n");

  std::string apk = apkBytes(3 << 20, 1);
  auto r = uploadToTv(bridge, apk);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202) << r->body;
  // The prompt stays open until the TV's user answers it; meanwhile the page says so.
  ASSERT_TRUE(tv.waitEvent("prompt shown")) << tv.log();
  ASSERT_TRUE(waitUntil([&] { return status(bridge) == kApproveStatus; }, kPatience))
      << status(bridge);
  EXPECT_TRUE(tv.events("key trusted").empty());
  tv.allow();
  EXPECT_EQ(waitForFinal(bridge, 60s), installed("upload_install", 1));
  auto received = tv.events("install received");
  ASSERT_EQ(received.size(), 1u) << tv.log();
  EXPECT_EQ(received[0].at("size").as_int64(), static_cast<std::int64_t>(apk.size()));
  EXPECT_EQ(std::string(received[0].at("sha256").as_string()), sha256Of(apk, box.root / "apk"));
  EXPECT_TRUE(waitUntil([&] { return box.workspaces().empty(); }, kPatience))
      << "workspace left behind";

  // The key was made on first use where adb keeps the user's key, for the owner alone.
  fs::path key = box.home / ".android" / "adbkey";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(slurp(key).starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PEM PKCS#8";
  EXPECT_TRUE(fs::exists(box.home / ".android" / "adbkey.pub"));

  // Trusted now: the next install goes straight through; the package manager refuses it
  // and the page gets the same advice as with Google's tool.
  r = uploadToTv(bridge, apkBytes(1 << 20, 2));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202) << r->body;
  // Until this install writes its own outcome, the first one's stands.
  ASSERT_TRUE(waitUntil([&] { return tv.events("install answered").size() >= 2; }, 60s))
      << tv.log();
  EXPECT_EQ(waitForFinal(bridge, 60s),
            "{\"state\":\"actionable_failure\",\"message\":\"The APK is older than the installed "
            "version. Uninstall the current version or use a newer APK.\",\"operation\":"
            "\"upload_install\",\"step\":\"done\",\"run\":2,\"kind\":\"install_refused\","
            "\"detail\":\"INSTALL_FAILED_VERSION_DOWNGRADE\"}\n");
  EXPECT_EQ(tv.events("prompt shown").size(), 1u) << tv.log();
  EXPECT_EQ(tv.events("install answered").size(), 2u) << tv.log();
}

// A person who pressed Allow without "Always allow" is asked once for the bridge's whole
// run: its one connection to the TV serves every install and command that follows.
TEST(BuiltInAdb, OneAllowServesTheWholeRun) {
  TvNetns ns;
  Sandbox box;
  EmulatedTv tv(ns, box.root, {"--prompt", "allow-once-after:0.3"});
  ASSERT_TRUE(tv.listening()) << slurp(box.root / "tv.err");
  Bridge bridge(ns, box);
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  auto shell = [&](const std::string& words) {
    auto r = bridge.postJSON(
        "/api/adb/shell",
        R"({"host":")" + kTv + R"(","port":"5555","command":"echo )" + words + "\"}");
    return r ? r->body : "";
  };
  auto r = uploadToTv(bridge, apkBytes(1 << 20, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(waitForFinal(bridge, 60s), installed("upload_install", 1));
  EXPECT_EQ(shell("one"), "{\"ok\":true,\"output\":\"one\\n\"}\n");
  r = uploadToTv(bridge, apkBytes(1 << 20, 2));
  ASSERT_TRUE(r);
  // The shell's outcome stands until the second install writes its own.
  EXPECT_TRUE(waitUntil([&] { return status(bridge) == installed("upload_install", 3); }, 60s))
      << status(bridge);
  EXPECT_EQ(shell("two"), "{\"ok\":true,\"output\":\"two\\n\"}\n");
  EXPECT_EQ(tv.events("prompt shown").size(), 1u) << tv.log();
  EXPECT_EQ(tv.events("connection").size(), 1u) << tv.log();
  EXPECT_EQ(tv.events("install received").size(), 2u) << tv.log();
}

TEST(BuiltInAdb, ShellCommandsAnswerAsTheToolsDo) {
  TvNetns ns;
  Sandbox box;
  EmulatedTv tv(ns, box.root, {"--prompt", "allow-after:0"});
  ASSERT_TRUE(tv.listening()) << slurp(box.root / "tv.err");
  Bridge bridge(ns, box);
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  struct Case {
    std::string command, reply, status;
  } cases[] = {
      {"echo hi", "{\"ok\":true,\"output\":\"hi\\n\"}\n", "ADB shell command completed."},
      {"exit 3",
       "{\"error\":\"ADB shell failed: exit status 3\",\"kind\":\"command_failed\",\"ok\":false,"
       "\"output\":\"\"}\n",
       "ADB shell command failed."},
      {"nosuchcmd",
       "{\"error\":\"ADB shell failed: exit status 127\",\"kind\":\"command_failed\",\"ok\":false,"
       "\"output\":\"/system/bin/sh: nosuchcmd: not found\\n\"}\n",
       "ADB shell command failed."},
  };
  for (const auto& c : cases) {
    auto r =
        bridge.postJSON("/api/adb/shell", R"({"host":")" + kTv + R"(","port":"5555","command":")" +
                                              c.command + "\"}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << c.command;
    EXPECT_EQ(r->body, c.reply) << c.command;
    EXPECT_NE(status(bridge).find("\"message\":\"" + c.status + "\""), std::string::npos)
        << c.command << ": " << status(bridge);
  }
  auto ran = tv.events("shell command");
  ASSERT_EQ(ran.size(), std::size(cases)) << tv.log();
  for (std::size_t i = 0; i < ran.size(); ++i) {
    EXPECT_EQ(ran[i].at("command").as_string(), cases[i].command);
  }
}

TEST(BuiltInAdb, RelayCodeInstallsThroughTheBuiltInEngine) {
  TvNetns ns;
  Sandbox box;
  ASSERT_TRUE(fs::exists(testProgram("fake_relay"))) << "the fake relay is not built";
  testing::TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  const std::size_t size = 20971521;  // two chunks, the second of one byte
  RelayInNamespace relay(ns, certs,
                         "apk 123456 " + std::to_string(size) + " Demo\n" + headDirective(box.root),
                         box.root);
  ASSERT_GT(relay.port(), 0) << slurp(box.root / "relay.out");

  EmulatedTv tv(ns, box.root, {"--prompt", "allow-after:0"});
  ASSERT_TRUE(tv.listening()) << slurp(box.root / "tv.err");
  Bridge bridge(ns, box,
                {{"KESTROVA_RELAY_ORIGIN", "https://localhost:" + std::to_string(relay.port())},
                 {"SSL_CERT_FILE", certs.caFile()}});
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  auto r = bridge.postJSON("/api/install/code",
                           R"({"code":"123456","host":")" + kTv + R"(","port":""})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202) << r->body;
  EXPECT_EQ(waitForFinal(bridge, 120s), installed("relay_install", 1));

  std::string apk = testing::generatedAPK(size, appHead());
  auto received = tv.events("install received");
  ASSERT_EQ(received.size(), 1u) << tv.log();
  EXPECT_EQ(received[0].at("size").as_int64(), static_cast<std::int64_t>(size));
  EXPECT_EQ(std::string(received[0].at("sha256").as_string()), sha256Of(apk, box.root / "apk"));
  EXPECT_TRUE(waitUntil([&] { return box.workspaces().empty(); }, kPatience))
      << "workspace left behind";
}

// Debian's adb client with a server of its own, stopped with `adb kill-server` on its port.
class RealAdb {
 public:
  RealAdb(const Netns& ns, const fs::path& home)
      : prefix_("ip netns exec " + ns.name() + " env HOME='" + home.string() +
                "' ANDROID_ADB_SERVER_PORT=" + std::to_string(15000 + ::getpid() % 20000) +
                " adb ") {}
  ~RealAdb() { sh(prefix_ + "kill-server"); }
  int run(const std::string& args, std::string* out) { return sh(prefix_ + args, out); }

 private:
  std::string prefix_;
};

TEST(BuiltInAdb, TheUsersAdbSharesTheKeyTheTvTrusted) {
  TvNetns ns;
  Sandbox box;
  EmulatedTv tv(ns, box.root, {"--prompt", "allow-after:0"});
  ASSERT_TRUE(tv.listening()) << slurp(box.root / "tv.err");
  {
    Bridge bridge(ns, box);
    ASSERT_TRUE(bridge.waitReady()) << bridge.log();
    auto r = bridge.postJSON("/api/adb/shell",
                             R"({"host":")" + kTv + R"(","port":"","command":"echo hi"})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body, "{\"ok\":true,\"output\":\"hi\\n\"}\n");
  }
  ASSERT_EQ(tv.events("key trusted").size(), 1u) << tv.log();
  std::string pub = slurp(box.home / ".android" / "adbkey.pub");
  ASSERT_FALSE(pub.empty());
  EXPECT_EQ(tv.trusted().substr(0, tv.trusted().find(' ')), pub.substr(0, pub.find(' ')))
      << "the TV trusts the key in adbkey.pub";

  RealAdb adb(ns, box.home);
  std::string out;
  ASSERT_EQ(adb.run("connect " + kTv + ":5555", &out), 0) << out;
  EXPECT_NE(out.find("connected to " + kTv + ":5555\n"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(adb.run("-s " + kTv + ":5555 shell echo from-adb", &out), 0) << out;
  EXPECT_EQ(out, "from-adb\n");
  EXPECT_EQ(tv.events("prompt shown").size(), 1u) << "no second prompt\n" << tv.log();
  EXPECT_EQ(tv.events("auth").back().at("outcome").as_string(), "signature accepted");
}

// What the KESTROVA_ADB setting chooses, with and without an adb to be found.
TEST(BuiltInAdb, TheAdbSettingChoosesTheEngine) {
  struct Case {
    std::string setting;
    bool adbFound;
    std::string health;  // empty: the bridge must not start
    std::vector<std::string> logHas;
  } cases[] = {
      {"", false, R"({"adbAvailable":true,"adbEngine":"built-in","ok":true})", {}},
      {" auto ", true, R"({"adbAvailable":true,"adbEngine":"platform-tools","ok":true})", {}},
      {"built-in", true, R"({"adbAvailable":true,"adbEngine":"built-in","ok":true})", {}},
      {"platform-tools",
       false,
       R"({"adbAvailable":false,"adbEngine":"none","ok":true})",
       {"SETUP REQUIRED: Android Platform Tools were not found. Follow the steps opening in "
        "your browser."}},
      {"bogus", false, "", {"KESTROVA_ADB must be auto, platform-tools or built-in"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("KESTROVA_ADB=[" + c.setting + "]");
    Netns ns;
    Sandbox box;
    std::map<std::string, std::string> env;
    if (!c.setting.empty()) env["KESTROVA_ADB"] = c.setting;
    if (c.adbFound) env["KESTROVA_ADB_PATH"] = testProgram("fake_adb");
    Bridge bridge(ns, box, env);
    if (c.health.empty()) {
      EXPECT_EQ(bridge.waitExit(15s), 1) << bridge.log();
    } else {
      ASSERT_TRUE(bridge.waitReady()) << bridge.log();
      EXPECT_EQ(bridge.get("/health")->body, c.health + "\n");
    }
    std::string log = bridge.log();
    for (const auto& text : c.logHas) EXPECT_NE(log.find(text), std::string::npos) << log;
    EXPECT_EQ(log.find("SETUP REQUIRED") != std::string::npos, c.setting == "platform-tools")
        << log;
    // The built-in line exactly when the built-in engine serves.
    EXPECT_EQ(log.find(kBuiltInLine) != std::string::npos,
              c.health.find("built-in") != std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace kestrova::e2e
