// kestrova-test-label: concurrency
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <thread>

#include "adb/shell_endpoint.hpp"
#include "adb/tool/engine.hpp"
#include "fakes/fake_adb_harness.hpp"
#include "support/json.hpp"

namespace kestrova::adb::tool {
namespace {

using namespace std::chrono_literals;
using support::Clock;
using testing::scriptText;
namespace real = testing::realADB;

// The serial that follows "-s" in every shell call: the stub's one host with its default port.
const std::string kTarget = "192.168.77.50:5555";

// Stands in for the address rules: one known device, port 5555 when none is given.
support::Result<Target> validateStub(std::string_view host, std::string_view port) {
  // Any other host fails with the invalidAddress kind, which the "bad host" row expects as the
  // JSON reply.
  if (host != "192.168.77.50") {
    return support::fail("enter a valid IPv4 address", support::ErrorKind::invalidAddress);
  }
  // An empty port becomes 5555; any other port is parsed as a decimal number.
  return Target{{192, 168, 77, 50},
                static_cast<std::uint16_t>(port.empty() ? 5555 : std::stoi(std::string(port)))};
}

// Each "é" is two UTF-8 bytes, so 512 of them plus "a" is 1025 bytes in 513 characters. That row
// is rejected while 1024 single-byte characters pass, so the limit applies to bytes.
std::string twoByteChars(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "é";
  return s;
}

// Reply bodies end with a newline, so expected JSON gets one appended.
std::string json(std::string_view text) { return std::string(text) + "\n"; }

// A device that is authorised and whose shell answers "hi".
std::string deviceScript(const std::string& shellRule = "match -s * shell\nout \"hi\\n\"\n") {
  // Rows place their own rules ahead of this script and expect those rules to answer, so an
  // earlier matching rule takes precedence over the defaults here.
  return shellRule + "match start-server\nerr " + scriptText(real::daemonStarted) +
         "\nmatch connect\nout " + scriptText(real::alreadyConnected) +
         "\nmatch -s * get-state\nout " + scriptText(real::device) + "\n";
}

// The bridge lives for the whole test, so its status and busy slot carry over between posts. Each
// post builds a fresh engine over the fake and the current timings, so a test may change timings
// before posting.
class RunShell : public ::testing::Test {
 protected:
  service::Reply post(std::string body, std::string method = "POST",
                      support::Context requestCtx = support::Context::background()) {
    // requestCtx lets a test pass an already-cancelled request context; closed records whether the
    // handler asked to close the connection after replying.
    service::Request request(method, "/api/adb/shell", {{"Host", "127.0.0.1:8765"}}, requestCtx,
                             std::make_shared<support::StringReader>(std::move(body)));
    service::Reply reply;
    PlatformToolsEngine engine(fake.path(), {}, timings);
    runShell(bridge, request, reply, &engine, validateStub);
    closed = request.wantsClose();
    return reply;
  }

  // The empty port makes validateStub supply 5555, and encoding the command as JSON lets bodies
  // carry newlines, carriage returns and NUL.
  static std::string bodyWith(std::string_view command) {
    boost::json::object o;
    o["host"] = "192.168.77.50";
    o["port"] = "";
    o["command"] = command;
    return support::encodeJSON(o);
  }

  // Keeps the logged calls whose third argument is "shell", that is "-s", serial, "shell",
  // command.
  std::vector<std::vector<std::string>> shellCalls() {
    std::vector<std::vector<std::string>> out;
    for (auto& c : fake.calls()) {
      if (c.size() >= 3 && c[2] == "shell") out.push_back(c);
    }
    return out;
  }

  testing::FakeADB fake{deviceScript()};
  service::app bridge{fake.path(), "csrf", nullptr};
  ShellTimings timings;
  bool closed = false;
};

TEST_F(RunShell, DecodesOneRequestWithinItsLimits) {
  const std::string ok = json(R"({"ok":true,"output":"hi\n"})");
  const std::string invalid =
      json(R"({"error":"invalid command request","kind":"invalid_request"})");
  const std::string expectedOne =
      json(R"({"error":"expected one command","kind":"invalid_request"})");
  const std::string badCommand = json(
      R"j({"error":"enter one shell command (up to 1024 characters)","kind":"invalid_command"})j");
  const std::string valid = R"({"host":"192.168.77.50","port":"5555","command":"echo hi"})";
  // Pads with spaces to n bytes; n must not be smaller than the string.
  auto padTo = [](std::string s, std::size_t n) { return s + std::string(n - s.size(), ' '); };

  struct Row {
    std::string name;
    std::string body;
    int status;
    std::string reply;
    std::string ran;  // the command the fake's shell received, "" when nothing ran
    bool close = false;
  };
  // Keys match in any case, but the port must be a string and unknown members are refused. Up to
  // 4096 bytes are read: a body of exactly 4096 is accepted, while a longer one is refused and the
  // connection is marked to close, since the rest of the body was never read.
  const Row rows[] = {
      {"line feed after", valid + "\n", 200, ok, "echo hi"},
      {"keys in other case", R"({"HOST":"192.168.77.50","Port":"","Command":"id"})", 200, ok, "id"},
      {"second object", valid + valid, 400, expectedOne, ""},
      {"stray characters", valid + " x", 400, expectedOne, ""},
      {"port as number", R"({"host":"192.168.77.50","port":5555,"command":"id"})", 400, invalid,
       ""},
      {"extra member", R"({"host":"192.168.77.50","port":"","command":"id","x":""})", 400, invalid,
       ""},
      {"empty", "", 400, invalid, ""},
      {"malformed", R"({"host":)", 400, invalid, ""},
      {"array", "[]", 400, invalid, ""},
      {"exactly 4096 bytes", padTo(valid, 4096), 200, ok, "echo hi"},
      {"4097 bytes, object complete", padTo(valid, 4097), 400, expectedOne, "", true},
      {"object ends past 4096 bytes", bodyWith(std::string(5000, 'a')), 400, invalid, "", true},
      {"bad host", R"({"host":"10.0.0.300","port":"","command":"id"})", 400,
       json(R"({"error":"enter a valid IPv4 address","kind":"invalid_address"})"), ""},
      {"spaces only", bodyWith(" \t \u00a0 "), 400, badCommand, ""},
      {"two lines", bodyWith("ls\nreboot"), 400, badCommand, ""},
      {"carriage return", bodyWith("ls\rreboot"), 400, badCommand, ""},
      {"NUL", bodyWith(std::string("ls\0x", 4)), 400, badCommand, ""},
      {"1025 bytes in 513 characters", bodyWith(twoByteChars(512) + "a"), 400, badCommand, ""},
      {"1024 bytes", bodyWith(std::string(1024, 'b')), 200, ok, std::string(1024, 'b')},
      {"trimmed", bodyWith("\u3000\t echo  hi \u00a0\n"), 200, ok, "echo  hi"},
  };
  for (const auto& row : rows) {
    // Emptying the fake's log makes the calls seen below belong to this row alone.
    testing::writeFile(fake.logPath(), "");
    auto reply = post(row.body);
    EXPECT_EQ(reply.status, row.status) << row.name;
    EXPECT_EQ(reply.body, row.reply) << row.name;
    EXPECT_EQ(closed, row.close) << row.name;
    auto shells = shellCalls();
    // A refused body makes no adb call at all and leaves the status untouched, so validation
    // happens before the operation slot is taken.
    if (row.ran.empty()) {
      EXPECT_TRUE(fake.calls().empty()) << row.name;
      EXPECT_EQ(bridge.currentStatus().Message, "Ready to connect.") << row.name;
    } else {
      ASSERT_EQ(shells.size(), 1u) << row.name;
      EXPECT_EQ(shells[0], (std::vector<std::string>{"-s", kTarget, "shell", row.ran})) << row.name;
      // Resets the status so the next row again starts from "Ready to connect.".
      bridge.finish("disconnected", "Ready to connect.");
    }
    EXPECT_FALSE(bridge.busy()) << row.name;
  }
}

TEST_F(RunShell, RefusesOtherMethodsABusySlotAndAMissingADB) {
  // Only POST is accepted; other methods get a plain-text 405 before the body is read.
  auto reply = post("", "GET");
  EXPECT_EQ(reply.status, 405);
  EXPECT_EQ(reply.body, "method not allowed\n");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");

  // With an upload install holding the slot, a shell request gets 409, adb is not called, and the
  // installing status is left as it was.
  ASSERT_TRUE(bridge.begin(service::Operation::uploadInstall));
  bridge.update(service::Step::installing, "Installing the APK… Keep the Fire TV powered on.");
  reply = post(bodyWith("id"));
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, json(R"({"error":"another ADB operation is running","kind":"busy"})"));
  EXPECT_EQ(bridge.currentStatus().State, "installing");
  EXPECT_TRUE(fake.calls().empty());

  // An app with no adb path and no engine answers 503, records an actionable failure with install
  // advice, and leaves the slot free.
  service::app noADB("", "csrf", nullptr);
  service::Request request("POST", "/api/adb/shell", {}, support::Context::background(),
                           std::make_shared<support::StringReader>(bodyWith("id")));
  service::Reply missing;
  runShell(noADB, request, missing, nullptr, validateStub);
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.body, json(R"({"error":"ADB not found","kind":"adb_missing"})"));
  EXPECT_EQ(noADB.currentStatus().State, "actionable_failure");
  EXPECT_EQ(noADB.currentStatus().Message,
            "ADB was not found. Install Android Platform Tools, then restart.");
  EXPECT_FALSE(noADB.busy());
}

TEST_F(RunShell, AnswersWithTheOutcomeOfEachStep) {
  struct Row {
    std::string name;
    std::string script;
    std::string reply;
    std::string message;
  };
  const std::string approve =
      R"({"error":"approve the prompt on the Fire TV (tick “Always allow from this computer”, then Allow), then retry","kind":"approval_needed","ok":false,"output":""})";
  // Every outcome answers 200 with a kind, and steps that fail before the shell runs give empty
  // output. A failing shell keeps its partial output, and stderr such as "not found" is part of
  // it. The two unauthorized rows produce the same approval reply.
  const Row rows[] = {
      {"success", deviceScript(), R"({"ok":true,"output":"hi\n"})", "ADB shell command completed."},
      {"non-zero exit", deviceScript("match -s * shell\nout \"partial\\n\"\nexit 3\n"),
       R"({"error":"ADB shell failed: exit status 3","kind":"command_failed","ok":false,"output":"partial\n"})",
       "ADB shell command failed."},
      {"unknown command, stderr shown",
       deviceScript(
           "match -s * shell\nerr \"/system/bin/sh: nosuchcmd: not found\\n\"\nexit 127\n"),
       R"({"error":"ADB shell failed: exit status 127","kind":"command_failed","ok":false,"output":"/system/bin/sh: nosuchcmd: not found\n"})",
       "ADB shell command failed."},
      {"get-state unauthorized",
       "match -s * get-state\nerr " + scriptText(real::unauthorized) + "\nexit 1\n" +
           deviceScript(),
       approve, "ADB shell command failed."},
      {"connect needs approval, get-state unauthorized",
       "match connect\nout " + scriptText(real::failedToAuthenticate) +
           "\nmatch -s * get-state\nerr " + scriptText(real::unauthorized) + "\nexit 1\n" +
           deviceScript(),
       approve, "ADB shell command failed."},
      {"get-state offline",
       "match -s * get-state\nerr " + scriptText(real::offline) + "\nexit 1\n" + deviceScript(),
       R"({"error":"the Fire TV is offline or not authorised: error: device offline","kind":"tv_offline","ok":false,"output":""})",
       "ADB shell command failed."},
      {"get-state says nothing", "match -s * get-state\nexit 1\n" + deviceScript(),
       R"({"error":"the Fire TV is offline or not authorised: ","kind":"tv_offline","ok":false,"output":""})",
       "ADB shell command failed."},
      {"connect refused",
       "match connect\nout " + scriptText(real::connectionRefused) + "\n" + deviceScript(),
       R"({"error":"Could not connect: failed to connect to '192.168.77.60:5555': Connection refused","kind":"tv_refused","ok":false,"output":""})",
       "ADB shell command failed."},
      {"start-server fails", "match start-server\nexit 1\n" + deviceScript(),
       R"({"error":"ADB could not start: exit status 1","kind":"adb_server_failed","ok":false,"output":""})",
       "ADB shell command failed."},
  };
  for (const auto& row : rows) {
    // The script is replaced per row while the bridge keeps running, so each row must release the
    // slot for the next one to start.
    fake.setScript(row.script);
    auto reply = post(bodyWith("echo hi"));
    EXPECT_EQ(reply.status, 200) << row.name;
    EXPECT_EQ(reply.body, json(row.reply)) << row.name;
    EXPECT_EQ(bridge.currentStatus().Message, row.message) << row.name;
    EXPECT_EQ(bridge.currentStatus().State,
              row.message == "ADB shell command completed." ? "success" : "actionable_failure");
    EXPECT_FALSE(bridge.busy()) << row.name;
  }
}

TEST_F(RunShell, CapsTheOutputAtSixteenKiB) {
  // The shell prints 20000 bytes, so the reply holds the first 16384 and the truncation marker, as
  // limitedOutput does.
  fake.setScript(deviceScript("match -s * shell\nrepeat 20000 x\n"));
  auto reply = post(bodyWith("cat big"));
  EXPECT_EQ(reply.body, json(R"({"ok":true,"output":")" + std::string(16384, 'x') +
                             R"(\n[Output truncated]"})"));
}

TEST_F(RunShell, TimeoutAnswersWithThePartialOutput) {
  // The script sleeps far past the deadline, so only the timings.shell deadline can end the
  // command.
  fake.setScript(deviceScript("match -s * shell\nout \"partial\\n\"\nsleep 20000\n"));
#ifdef _WIN32
  // Starting a process under Wine takes a good part of a second of its own.
  timings.shell = 1500ms;
  const std::string after = "1.5 seconds";
#else
  timings.shell = 300ms;
  const std::string after = "0.3 seconds";
#endif
  auto start = Clock::now();
  auto reply = post(bodyWith("logcat"));
  // Finishing well under three seconds shows the deadline cut the sleep short.
  EXPECT_LT(Clock::now() - start, 3s);
  // The deadline, not adb, ended it: the answer says so in plain words.
  EXPECT_EQ(
      reply.body,
      json("{\"error\":\"ADB shell failed: the shell command took too long (the Bridge "
           "stopped it after " +
           after + ")\",\"kind\":\"command_timed_out\",\"ok\":false,\"output\":\"partial\\n\"}"));
  EXPECT_EQ(bridge.currentStatus().Message, "ADB shell command failed.");
}

// The command runs under the bridge's context: a page that went away does not stop it,
// shutdown does.
TEST_F(RunShell, RunsUnderTheBridgesContextNotTheRequests) {
  // Even with the request already cancelled the command completes, so the request's context is not
  // the one used to run it.
  auto gone = support::withCancel(support::Context::background());
  gone.cancel();
  auto reply = post(bodyWith("echo hi"), "POST", gone);
  EXPECT_EQ(reply.body, json(R"({"ok":true,"output":"hi\n"})"));

  fake.setScript(deviceScript("match -s * shell\nout \"started\\n\"\nsleep 20000\n"));
  // The first post already logged one shell call and the log is not cleared, so a second call
  // means the long-running logcat has started; the thread then cancels through the bridge, as
  // shutdown does.
  std::thread shutdown([&] {
    auto until = Clock::now() + 10s;
    while (shellCalls().size() < 2 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    // The pause gives the shell time to print "started" before cancellation.
    std::this_thread::sleep_for(100ms);
    bridge.cancelOperations();
  });
  auto start = Clock::now();
  reply = post(bodyWith("logcat"));
  shutdown.join();
  // Ending within four seconds shows cancelOperations stopped the sleeping shell, and the reply
  // keeps its partial output under the "cancelled" kind.
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_EQ(
      reply.body,
      json(
          R"({"error":"command timed out or Bridge closed","kind":"cancelled","ok":false,"output":"started\n"})"));
}

}  // namespace
}  // namespace kestrova::adb::tool
