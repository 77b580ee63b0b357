// kestrova-test-label: concurrency
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "adb/device_facts.hpp"
#include "adb/run_install.hpp"
#include "adb/tool/engine.hpp"
#include "adb/tool/install_sequence.hpp"
#include "apk/test_apks.hpp"
#include "fakes/fake_adb_harness.hpp"

namespace kestrova::adb::tool {
namespace {

using namespace std::chrono_literals;
using support::Clock;
namespace real = testing::realADB;

// The serial form of the target, as it appears after "connect" and "-s" in adb arguments.
const std::string kTarget = "192.168.77.50:5555";
const Target kTargetAddress{{192, 168, 77, 50}, 5555};
using support::ErrorKind;
// The runner never reads this path; it only has to reach the install arguments unchanged.
const std::string kAPK = "/tmp/kestrova-bridge-x/upload.apk";

// Progress messages are compared exactly, so changing any wording in the sequence means changing
// these.
const std::string kStarting = "Starting the ADB server…";
const std::string kConnecting = "Connecting to 192.168.77.50:5555…";
const std::string kApprove =
    "Approve the prompt on your Fire TV: tick “Always allow from this computer”, then choose "
    "Allow.";
const std::string kWaiting = "Waiting for the Fire TV to come online…";
const std::string kConnected = "Connected to 192.168.77.50:5555";
const std::string kInstalling = "Installing the APK… Keep the Fire TV powered on.";
const std::string kAdvice =
    ". Check that both devices are on the same network and ADB debugging is enabled.";
const std::string kAuthTimeout =
    "Authorization timed out. On the TV, tick “Always allow from this computer” and choose Allow, "
    "then try again. If no prompt appeared, or Deny was chosen, turn ADB debugging off and on "
    "again in the TV’s Developer options (or restart the TV), then try again.";
const std::string kStayedOffline =
    "The Fire TV stayed offline. Verify its IP address, network, and ADB debugging setting.";

using Pair = std::pair<std::string, std::string>;

// With a "-s serial" prefix the subcommand is the third argument, for example {"-s", kTarget,
// "install", "-r", kAPK} gives "install". Empty args give "", which has no answer.
std::string subcommand(const std::vector<std::string>& args) {
  if (args.size() >= 3 && args[0] == "-s") return args[2];
  return args.empty() ? "" : args[0];
}

RunResult ok(std::string_view output) { return {std::string(output), std::nullopt}; }
// The default error text mimics a plain nonzero exit; callers pass other text to mimic other exits
// or a deadline.
RunResult failed(std::string_view output, std::string_view error = "exit status 1") {
  return {std::string(output), support::Error(std::string(error))};
}

// Answers each command by its subcommand and how many times it was asked before; the
// default answers are those of an authorised device and a successful install.
class ScriptedRunner : public adbRunner {
 public:
  using Answer = std::function<RunResult(int nth, const support::Context& ctx)>;

  // Any subcommand not listed here, "shell" among them, makes answers.at throw, so an unexpected
  // command fails the test.
  ScriptedRunner() {
    answers["start-server"] = [](int, auto&) { return ok(real::daemonStarted); };
    answers["connect"] = [](int, auto&) { return ok(real::connected); };
    answers["get-state"] = [](int, auto&) { return ok(real::device); };
    answers["install"] = [](int, auto&) { return ok(real::installSuccess); };
  }

  // Records the time left before the context's deadline, or the maximum when there is none. It
  // then counts the call before answering, so the first call of a subcommand sees nth = 1.
  RunResult run(const support::Context& ctx, const std::vector<std::string>& args) override {
    auto left = ctx.deadline() ? *ctx.deadline() - Clock::now() : Clock::duration::max();
    calls.push_back({args, left});
    auto name = subcommand(args);
    return answers.at(name)(++counts[name], ctx);
  }

  // operator[] gives 0 for a subcommand never run.
  int count(const std::string& name) { return counts[name]; }

  struct Call {
    std::vector<std::string> args;
    Clock::duration deadlineLeft;
  };
  std::map<std::string, Answer> answers;
  std::vector<Call> calls;
  std::map<std::string, int> counts;
};

struct Recorded {
  service::Outcome outcome;
  std::vector<Pair> progress;
  Clock::duration took;
};

// Only the stage callback is filled in; the report's other two members are left empty. Each stage
// is recorded as its state name plus message, and took spans the whole sequence.
Recorded runSequence(ScriptedRunner& runner, const InstallTimings& timings = {},
                     const support::Context& ctx = support::Context::background()) {
  Recorded r;
  auto start = Clock::now();
  InstallReport report{[&r](service::Step step, std::string_view m) {
                         r.progress.emplace_back(service::stateOf(step), m);
                       },
                       {},
                       {}};
  r.outcome = connectAndInstall(ctx, runner, kTargetAddress, kAPK, report, timings);
  r.took = Clock::now() - start;
  return r;
}

// Shortens only the poll window and the pause between polls; all other timings keep their
// defaults.
InstallTimings quick(Clock::duration window, Clock::duration pause = 10ms) {
  InstallTimings t;
  t.pollWindow = window;
  t.pause = pause;
  return t;
}

TEST(ConnectAndInstall, ReportsEachStageAndRunsTheCommandsUnderTheirDeadlines) {
  ScriptedRunner runner;
  auto r = runSequence(runner);
  EXPECT_EQ(r.outcome.state, "success");
  EXPECT_EQ(r.outcome.message, "APK installed successfully.");
  // The device answers on the first poll, so no awaiting_authorization stage appears.
  EXPECT_EQ(r.progress, (std::vector<Pair>{{"disconnected", kStarting},
                                           {"disconnected", kConnecting},
                                           {"connected", kConnected},
                                           {"installing", kInstalling}}));
  // Each command must get its own fresh deadline: 10 s, 12 s, 4 s, then 300 s. The check allows up
  // to one second between setting a deadline and the call reading it.
  const std::vector<std::pair<std::vector<std::string>, Clock::duration>> expected{
      {{"start-server"}, 10s},
      {{"connect", kTarget}, 12s},
      {{"-s", kTarget, "get-state"}, 4s},
      {{"-s", kTarget, "install", "-r", kAPK}, 300s}};
  ASSERT_EQ(runner.calls.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(runner.calls[i].args, expected[i].first);
    EXPECT_LE(runner.calls[i].deadlineLeft, expected[i].second);
    EXPECT_GT(runner.calls[i].deadlineLeft, expected[i].second - 1s);
  }
}

TEST(ConnectAndInstall, JudgesTheInstallByItsErrorThenItsWords) {
  struct Row {
    RunResult install;
    std::string state;
    std::string message;
    std::optional<ErrorKind> kind;
    std::optional<std::string> code;
  };
  const std::string unclear =
      "ADB finished without a clear success response. Check the Fire TV apps list before "
      "retrying.";
  const std::string downgrade =
      "The APK is older than the installed version. Uninstall the current version or use a "
      "newer APK.";
  // Rows show the order of judgement. A failed run never succeeds, even when it printed Success.
  // An INSTALL_FAILED code picks a fixed message or "Fire OS rejected the APK:" with the output on
  // one line. Other codes, such as INSTALL_PARSE_FAILED, get "Installation failed:" but are still
  // installRefused with the code as detail. Without a code the kind is installUnclear. A clean
  // exit needs a Success answer; "Installed com.acme.Success" does not count.
  const Row rows[] = {
      {ok(real::installSuccess), "success", "APK installed successfully.", {}, {}},
      {ok("SUCCESS"), "success", "APK installed successfully.", {}, {}},
      {ok(""), "indeterminate", unclear, ErrorKind::installUnclear, {}},
      // The package manager's failure line decides, whatever adb's exit status said.
      {ok("Failure [INSTALL_FAILED_VERSION_DOWNGRADE]"), "actionable_failure", downgrade,
       ErrorKind::installRefused, "INSTALL_FAILED_VERSION_DOWNGRADE"},
      // A package named after success is no success.
      {ok("Failure [INSTALL_FAILED_DUPLICATE_PERMISSION: Package com.acme.app attempting to "
          "redeclare permission com.acme.Success.C2D_MESSAGE already owned by com.acme.Success]"),
       "actionable_failure",
       "Fire OS rejected the APK: Failure [INSTALL_FAILED_DUPLICATE_PERMISSION: Package "
       "com.acme.app attempting to redeclare permission com.acme.Success.C2D_MESSAGE already "
       "owned by com.acme.Success]",
       ErrorKind::installRefused, "INSTALL_FAILED_DUPLICATE_PERMISSION"},
      {ok("Installed com.acme.Success\n"), "indeterminate", unclear, ErrorKind::installUnclear, {}},
      {failed(real::incompatible), "actionable_failure",
       "The installed app has a different signature. Uninstall the old version on the Fire TV, "
       "then retry.",
       ErrorKind::installRefused, "INSTALL_FAILED_UPDATE_INCOMPATIBLE"},
      {failed("Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]"), "actionable_failure",
       "The Fire TV does not have enough free storage.", ErrorKind::installRefused,
       "INSTALL_FAILED_INSUFFICIENT_STORAGE"},
      {failed(real::downgradeOnePipe), "actionable_failure", downgrade, ErrorKind::installRefused,
       "INSTALL_FAILED_VERSION_DOWNGRADE"},
      {failed("Performing Streamed Install\nadb: failed to install F: Failure "
              "[INSTALL_FAILED_OLDER_SDK: Requires newer sdk version #28]\n"),
       "actionable_failure",
       "Fire OS rejected the APK: Performing Streamed Install adb: failed to install F: Failure "
       "[INSTALL_FAILED_OLDER_SDK: Requires newer sdk version #28]",
       ErrorKind::installRefused, "INSTALL_FAILED_OLDER_SDK"},
      // Not an install_failed code: the cleaned output is the message.
      {failed(real::notAPK), "actionable_failure",
       "Installation failed: Performing Streamed Install adb: failed to install F: Failure "
       "[INSTALL_PARSE_FAILED_NOT_APK: Failed to parse /data/app/vmdl1002.tmp/base.apk: Failed "
       "to load asset path /data/app/vmdl1002.tmp/base.apk]",
       ErrorKind::installRefused, "INSTALL_PARSE_FAILED_NOT_APK"},
      {failed(real::noAnswerInstall),
       "actionable_failure",
       "Installation failed: Performing Streamed Install adb: failed to install F:",
       ErrorKind::installUnclear,
       {}},
      {failed(real::installOffline, "exit status 255"),
       "actionable_failure",
       "Installation failed: Performing Push Install adb: error: failed to get feature set: "
       "device offline error: device offline",
       ErrorKind::installUnclear,
       {}},
      {failed(""),
       "actionable_failure",
       "Installation failed: exit status 1",
       ErrorKind::installUnclear,
       {}},
      // A failed run that still printed Success is not a success.
      {failed("Success"),
       "actionable_failure",
       "Installation failed: Success",
       ErrorKind::installUnclear,
       {}},
  };
  for (const auto& row : rows) {
    ScriptedRunner runner;
    // A fresh runner per row keeps call counts apart. The reference to row is valid because the
    // lambda runs inside this iteration.
    runner.answers["install"] = [&row](int, auto&) { return row.install; };
    auto r = runSequence(runner);
    EXPECT_EQ(r.outcome.state, row.state) << row.install.output;
    EXPECT_EQ(r.outcome.message, row.message) << row.install.output;
    EXPECT_EQ(r.outcome.kind, row.kind) << row.install.output;
    EXPECT_EQ(r.outcome.detail, row.code) << row.install.output;
  }
}

TEST(ConnectAndInstall, StopsAtAFailedStartOrConnect) {
  struct Row {
    std::string step;
    RunResult answer;
    std::string message;
    std::size_t calls;
    ErrorKind kind;
  };
  // A failed start-server stops after one call. A failed connect stops after two, so get-state
  // never runs. The connect kind is chosen from the words: "Connection refused" gives tvRefused,
  // "No route to host" gives tvUnreachable, anything else gives tvNoAnswer. Connect messages end
  // with kAdvice.
  const Row rows[] = {
      {"start-server", failed(""), "ADB could not start: exit status 1", 1,
       ErrorKind::adbServerFailed},
      {"start-server",
       {"",
        support::Error("could not run /x/adb: no such file or directory", ErrorKind::cannotRun)},
       "ADB could not start: could not run /x/adb: no such file or directory",
       1,
       ErrorKind::cannotRun},
      {"start-server", failed("cannot bind 'tcp:5037': Address already in use\n"),
       "ADB could not start: cannot bind 'tcp:5037': Address already in use", 1,
       ErrorKind::adbServerFailed},
      {"connect", ok(real::connectionRefused),
       "Could not connect: failed to connect to '192.168.77.60:5555': Connection refused" + kAdvice,
       2, ErrorKind::tvRefused},
      {"connect", ok("failed to connect to '192.168.77.99:5555': No route to host\n"),
       "Could not connect: failed to connect to '192.168.77.99:5555': No route to host" + kAdvice,
       2, ErrorKind::tvUnreachable},
      {"connect", ok(real::noAnswer),
       "Could not connect: failed to connect to 192.168.77.50:5555" + kAdvice, 2,
       ErrorKind::tvNoAnswer},
      {"connect", failed(""), "Could not connect: exit status 1" + kAdvice, 2,
       ErrorKind::tvNoAnswer},
  };
  for (const auto& row : rows) {
    ScriptedRunner runner;
    runner.answers[row.step] = [&row](int, auto&) { return row.answer; };
    auto r = runSequence(runner);
    EXPECT_EQ(r.outcome.state, "actionable_failure");
    EXPECT_EQ(r.outcome.message, row.message);
    EXPECT_EQ(r.outcome.kind, row.kind) << row.message;
    EXPECT_EQ(runner.calls.size(), row.calls) << row.message;
  }
  // A start-server that exits with status 0 goes on whatever it prints.
  ScriptedRunner chatty;
  // Only the exit status judges start-server; its output is not searched for errors.
  chatty.answers["start-server"] = [](int, auto&) { return ok("error: something odd\n"); };
  EXPECT_EQ(runSequence(chatty).outcome.state, "success");
}

TEST(ConnectAndInstall, AStepEndedAtItsDeadlineSaysItTookTooLong) {
  struct Row {
    std::string step;
    std::string message;
    ErrorKind kind;
  };
  const Row rows[] = {
      {"start-server",
       "ADB could not start: starting the ADB server took too long (the Bridge "
       "stopped it after 0.2 seconds)",
       ErrorKind::adbServerFailed},
      {"connect",
       "Could not connect: connecting to 192.168.77.50:5555 took too long (the Bridge "
       "stopped it after 0.2 seconds)" +
           kAdvice,
       ErrorKind::tvNoAnswer},
      {"install",
       "Installation failed: the install took too long (the Bridge stopped it after "
       "0.2 seconds)",
       ErrorKind::installTimedOut},
  };
  for (const auto& row : rows) {
    ScriptedRunner runner;
    // adb hangs after its first words until the bridge's deadline ends it.
    runner.answers[row.step] = [](int, const support::Context& ctx) {
      EXPECT_TRUE(ctx.waitFor(10s));
      return failed("Performing Streamed Install\n", ctx.err()->text());
    };
    InstallTimings timings;
    // 200 ms is what the messages show as "0.2 seconds". For install, the output text is left out
    // of the message.
    timings.startServer = timings.connect = timings.install = 200ms;
    auto r = runSequence(runner, timings);
    EXPECT_EQ(r.outcome.state, "actionable_failure") << row.step;
    EXPECT_EQ(r.outcome.message, row.message);
    EXPECT_EQ(r.outcome.kind, row.kind) << row.step;
  }
}

TEST(ConnectAndInstall, WaitsForApprovalThenInstalls) {
  ScriptedRunner runner;
  runner.answers["connect"] = [](int, auto&) { return ok(real::failedToAuthenticate); };
  // Two unauthorized polls, then the device; each unauthorized poll publishes the approval stage
  // once more.
  runner.answers["get-state"] = [](int nth, auto&) {
    return nth < 3 ? failed(real::unauthorized) : ok(real::device);
  };
  auto r = runSequence(runner, quick(10s));
  EXPECT_EQ(r.outcome.state, "success");
  EXPECT_EQ(r.progress, (std::vector<Pair>{{"disconnected", kStarting},
                                           {"disconnected", kConnecting},
                                           {"awaiting_authorization", kApprove},
                                           {"awaiting_authorization", kApprove},
                                           {"connected", kConnected},
                                           {"installing", kInstalling}}));
}

// The connect step's word counts at every poll: a prompt seen at connect keeps the user
// looking at the TV even while the device shows as offline.
TEST(ConnectAndInstall, UnauthorizedConnectThenOfflinePollsTimesOutAsAuthorization) {
  ScriptedRunner runner;
  // Connect reported that authentication failed. Later offline polls still publish the approval
  // stage, and running out of time counts as approvalTimedOut.
  runner.answers["connect"] = [](int, auto&) { return ok(real::failedToAuthenticate); };
  runner.answers["get-state"] = [](int, auto&) { return failed(real::offline); };
  auto r = runSequence(runner, quick(100ms));
  EXPECT_EQ(r.outcome.message, kAuthTimeout);
  EXPECT_EQ(r.outcome.kind, ErrorKind::approvalTimedOut);
  EXPECT_GE(runner.count("get-state"), 2);
  // Two opening stages, then exactly one stage per poll; no connected or installing stage appears.
  ASSERT_EQ(r.progress.size(), 2u + runner.count("get-state"));
  for (std::size_t i = 2; i < r.progress.size(); ++i) {
    EXPECT_EQ(r.progress[i], Pair("awaiting_authorization", kApprove));
  }
  EXPECT_EQ(runner.count("install"), 0);
}

TEST(ConnectAndInstall, DeviceThatStaysOfflineTimesOutAfterTheWindowFromConnect) {
  ScriptedRunner runner;
  // A slow connect must not eat into the user's window.
  runner.answers["connect"] = [](int, auto&) {
    // Connect takes 300 ms and the window is 200 ms. A total of at least 500 ms shows the window
    // is timed from when connect returns.
    std::this_thread::sleep_for(300ms);
    return ok(real::connected);
  };
  runner.answers["get-state"] = [](int, auto&) { return failed(real::offline); };
  auto r = runSequence(runner, quick(200ms, 40ms));
  EXPECT_EQ(r.outcome.state, "actionable_failure");
  EXPECT_EQ(r.outcome.message, kStayedOffline);
  EXPECT_EQ(r.outcome.kind, ErrorKind::tvOffline);
  EXPECT_GE(runner.count("get-state"), 3);
  EXPECT_GE(r.took, 500ms);
  for (std::size_t i = 2; i < r.progress.size(); ++i) {
    EXPECT_EQ(r.progress[i], Pair("disconnected", kWaiting));
  }
}

TEST(ConnectAndInstall, DeviceOnTheFirstPollAfterTheWindowIsTaken) {
  ScriptedRunner runner;
  // The window is 50 ms. The second poll starts inside it but returns after it closes; its answer
  // is still used, and no third poll follows.
  runner.answers["get-state"] = [](int nth, auto&) {
    if (nth == 1) return failed(real::offline);
    std::this_thread::sleep_for(150ms);  // the window closes while this poll runs
    return ok(real::device);
  };
  auto r = runSequence(runner, quick(50ms));
  EXPECT_EQ(r.outcome.state, "success");
  EXPECT_EQ(runner.count("get-state"), 2);
}

TEST(ConnectAndInstall, CancellationEndsThePauseAtOnce) {
  auto root = support::withCancel(support::Context::background());
  ScriptedRunner runner;
  // Cancelling during the first poll must cut the following 10 s pause short. The elapsed time and
  // the single poll check this.
  runner.answers["get-state"] = [&root](int, auto&) {
    root.cancel();
    return failed(real::offline);
  };
  auto r = runSequence(runner, quick(30s, 10s), root);
  EXPECT_EQ(r.outcome.state, "actionable_failure");
  EXPECT_EQ(r.outcome.message, "Operation cancelled.");
  EXPECT_EQ(r.outcome.kind, ErrorKind::canceled);
  EXPECT_LT(r.took, 2s);
  EXPECT_EQ(runner.count("get-state"), 1);
}

TEST(ConnectAndInstall, ClosedWindowWinsOverCancellation) {
  auto root = support::withCancel(support::Context::background());
  ScriptedRunner runner;
  // The 1 ms window has closed by the time the poll returns, with cancellation also set; the
  // outcome must be the offline timeout, not the cancellation.
  runner.answers["get-state"] = [&root](int, auto&) {
    std::this_thread::sleep_for(20ms);
    root.cancel();
    return failed(real::offline);
  };
  auto r = runSequence(runner, quick(1ms, 10s), root);
  EXPECT_EQ(r.outcome.message, kStayedOffline);
}

TEST(ConnectAndInstall, CancellationReachesTheRunningCommand) {
  auto root = support::withCancel(support::Context::background());
  ScriptedRunner runner;
  // The command's context must be done right after the root is cancelled, so the running install
  // is derived from the root. The message comes from the command's output.
  runner.answers["install"] = [&root](int, const support::Context& ctx) {
    root.cancel();
    EXPECT_TRUE(ctx.done());
    return failed("Performing Streamed Install\n");
  };
  auto r = runSequence(runner, {}, root);
  EXPECT_EQ(r.outcome.message, "Installation failed: Performing Streamed Install");
}

// runInstall against the fake adb program: the bridge's status walks through the stages
// to the outcome and the slot is freed. The workspace is left to the operation that owns it.
class RunInstall : public ::testing::Test {
 protected:
  // The bytes contain a NUL, 0xff and CR LF. Both strings are built with explicit lengths so that
  // none of them is lost, and the copy adb receives can be compared byte for byte.
  std::string makeWorkspace() {
    std::string ws = scratch.file("workspace");
    std::filesystem::create_directory(ws);
    testing::writeFile(ws + "/upload.apk", apkBytes);
    return ws;
  }

  // Script for the fake adb. A "call 2+" block answers get-state from its second call with device,
  // and the block below answers the first call with unauthorized and exit 1. The install block
  // copies the APK to received.apk, and callers append what install prints.
  std::string baseScript(const testing::FakeADB& fake) {
    return "match start-server\nerr " + testing::scriptText(real::daemonStarted) +
           "\nmatch connect\nout " + testing::scriptText(real::connected) +
           "\nmatch -s * get-state\ncall 2+\nout " + testing::scriptText(real::device) +
           "\nmatch -s * get-state\nerr " + testing::scriptText(real::unauthorized) +
           "\nexit 1\nmatch -s * install -r\ncopy " +
           testing::scriptText(fake.file("received.apk")) + "\n";
  }

  testing::TempDir scratch;
  const std::string apkBytes = std::string("PK\x03\x04", 4) + std::string("\0\xff\r\n binary", 10);
};

TEST_F(RunInstall, WalksTheStatusToSuccessAndLeavesTheWorkspaceToItsOwner) {
  testing::FakeADB fake;
  fake.setScript(baseScript(fake) + "out \"Performing Streamed Install\\n\"\nsleep 300\n" +
                 "out \"Success\\n\"\n");
  service::app bridge(fake.path(), "csrf", nullptr);
  std::string ws = makeWorkspace();
  ASSERT_TRUE(bridge.begin(service::Operation::uploadInstall));
  PlatformToolsEngine engine(fake.path());
  bridge.startOperation([&](const support::Context& ctx) {
    runInstall(bridge, engine, ctx, kTargetAddress, ws + "/upload.apk");
  });

  std::vector<Pair> seen;
  auto until = Clock::now() + 10s;
  // Polls every 5 ms and keeps each change of (state, message), so the order of stages can be
  // checked. The 10 s cap keeps a hung operation from blocking the test.
  while (bridge.busy() && Clock::now() < until) {
    auto s = bridge.currentStatus();
    if (seen.empty() || seen.back() != Pair(s.State, s.Message))
      seen.emplace_back(s.State, s.Message);
    std::this_thread::sleep_for(5ms);
  }
  // Waits until the operation's thread has finished before the final status is read.
  bridge.opsWG.wait();

  auto final = bridge.currentStatus();
  EXPECT_EQ(Pair(final.State, final.Message), Pair("success", "APK installed successfully."));
  // at() returns seen.size() for a stage never observed, which is why "installing" must be below
  // that size.
  auto at = [&](const Pair& p) { return std::find(seen.begin(), seen.end(), p) - seen.begin(); };
  auto approve = at({"awaiting_authorization", kApprove});
  auto installing = at({"installing", kInstalling});
  EXPECT_LT(approve, installing);
  EXPECT_LT(installing, static_cast<long>(seen.size()));
  EXPECT_FALSE(bridge.busy());
  EXPECT_TRUE(std::filesystem::exists(ws + "/upload.apk"));
  EXPECT_EQ(testing::readFile(fake.file("received.apk")), apkBytes);
  // The file is no APK the reader knows: the install goes on as before, and the TV was
  // asked for its facts (which this adb did not give) before it.
  EXPECT_EQ(final.AppProblem, "could not read the app’s details");
  EXPECT_FALSE(final.Tv);
  EXPECT_EQ(fake.calls(), (std::vector<std::vector<std::string>>{
                              {"start-server"},
                              {"connect", kTarget},
                              {"-s", kTarget, "get-state"},
                              {"-s", kTarget, "get-state"},
                              {"-s", kTarget, "shell", deviceFactsCommand()},
                              {"-s", kTarget, "install", "-r", ws + "/upload.apk"}}));
}

// What `adb shell` prints for the facts command on a Fire TV Stick 4K with Fire OS 6.
std::string factsOutput(int sdk, std::uint64_t freeKb) {
  // Only the SDK level and the free 1K blocks vary. The model stays AFTMM, so the model name stays
  // "Fire TV Stick 4K".
  return "@sdk\n" + std::to_string(sdk) +
         "\n@release\n7.1.2\n@fireos\n6.2.9.5\n@versionname\n\n@model\nAFTMM\n@abilist\n"
         "armeabi-v7a,armeabi\n@abi\narmeabi-v7a\n@abi2\narmeabi\n@density\n320\n@locale\n"
         "en-US\n@productlocale\nen-US\n@name\nnull\n@df\nFilesystem     1K-blocks    Used "
         "Available Use% Mounted on\n/dev/block/dm-0  5490332 1954964 " +
         std::to_string(freeKb) + "  36% /data\n@end\n";
}

// The verdict through Google's adb: its shell gives the same facts, and a blocked install
// never runs `adb install`.
TEST_F(RunInstall, ThePlatformToolsEngineJudgesBeforeItInstalls) {
  struct Case {
    const char* apk;
    int sdk;
    std::uint64_t freeKb;
    const char* installed;  // what dumpsys lists, or nothing
    std::optional<std::string> blocked;
    std::string change;
    std::vector<std::string> notes;
  } cases[] = {
      {"tv.apk", 25, 3'000'000, "", std::nullopt, "New app", {}},
      {"tv.apk",
       25,
       3'000'000,
       "versionCode=41 minSdk=22 targetSdk=28\n    versionName=1.2.2",
       std::nullopt,
       "Update from 1.2.2 to 1.2.3",
       {}},
      {"tv.apk",
       25,
       3'000'000,
       "versionCode=50 minSdk=22 targetSdk=28\n    versionName=2.0",
       "newer_installed",
       "Downgrade from 2.0 to 1.2.3",
       {}},
      {"tv.apk", 21, 3'000'000, "", "older_sdk", "New app", {}},
      {"tv.apk", 25, 1, "", "too_large", "New app", {}},
      {"phone.apk", 25, 3'000'000, "", std::nullopt, "New app", {"not_for_tv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.apk) + " " + c.change);
    testing::FakeADB fake;
    // An empty installed string means the package manager reports the package as missing.
    std::string dumpsys = *c.installed
                              ? "Packages:\n  Package [com.kestrova.tv] (f3b2c1):\n    " +
                                    std::string(c.installed) + "\n"
                              : "\nDexopt state:\n  Unable to find package: com.kestrova.tv\n";
    // The two dumpsys matches are listed ahead of the catch-all shell match, which answers the
    // facts command.
    fake.setScript("match -s * shell \"dumpsys package com.kestrova.tv\"\nout " +
                   testing::scriptText(dumpsys) +
                   "\nmatch -s * shell \"dumpsys package com.kestrova.phone\"\nout " +
                   testing::scriptText("\nDexopt state:\n  Unable to find package: x\n") +
                   "\nmatch -s * shell\nout " + testing::scriptText(factsOutput(c.sdk, c.freeKb)) +
                   "\n" + baseScript(fake) + "out " + testing::scriptText("Success\n") + "\n");
    std::string ws = scratch.file("workspace");
    std::filesystem::create_directories(ws);
    testing::writeFile(ws + "/upload.apk", testing::readTestFile(c.apk));
    service::app bridge(fake.path(), "csrf", nullptr);
    ASSERT_TRUE(bridge.begin(service::Operation::uploadInstall));
    PlatformToolsEngine engine(fake.path());
    runInstall(bridge, engine, bridge.ctx(), kTargetAddress, ws + "/upload.apk");

    auto final = bridge.currentStatus();
    ASSERT_TRUE(final.App) << final.Message;
    ASSERT_TRUE(final.Tv) << final.Message;
    EXPECT_EQ(final.Tv->modelName, "Fire TV Stick 4K");
    EXPECT_EQ(final.Tv->sdk, c.sdk);
    ASSERT_TRUE(final.Verdict);
    EXPECT_EQ(final.Verdict->change, c.change);
    std::vector<std::string> notes;
    for (auto n : final.Verdict->notes) notes.emplace_back(apk::noteName(n));
    EXPECT_EQ(notes, c.notes);
    bool ranInstall = false;
    // An install is any call whose third argument, after "-s serial", is "install".
    for (const auto& call : fake.calls()) ranInstall |= call.size() > 2 && call[2] == "install";
    if (c.blocked) {
      EXPECT_EQ(final.State, "actionable_failure");
      EXPECT_EQ(final.Kind, ErrorKind::installBlocked);
      EXPECT_EQ(final.Detail, *c.blocked);
      // A blocked install reports the verdict's own text as its message.
      EXPECT_EQ(final.Message, final.Verdict->blockedText);
      EXPECT_FALSE(ranInstall) << "a blocked install never reaches adb install";
    } else {
      EXPECT_EQ(final.State, "success") << final.Message;
      EXPECT_TRUE(ranInstall);
    }
  }
}

TEST_F(RunInstall, FailureFreesTheSlotAndLeavesTheWorkspaceToItsOwner) {
  testing::FakeADB fake;
  // The downgrade output with exit 1 must map to the downgrade message and the installRefused
  // kind.
  fake.setScript(baseScript(fake) + "out " + testing::scriptText(real::downgradeOnePipe) +
                 "\nexit 1\n");
  service::app bridge(fake.path(), "csrf", nullptr);
  std::string ws = makeWorkspace();
  ASSERT_TRUE(bridge.begin(service::Operation::uploadInstall));
  PlatformToolsEngine engine(fake.path());
  runInstall(bridge, engine, bridge.ctx(), kTargetAddress, ws + "/upload.apk");

  auto final = bridge.currentStatus();
  EXPECT_EQ(final.State, "actionable_failure");
  EXPECT_EQ(final.Message,
            "The APK is older than the installed version. Uninstall the current version or use a "
            "newer APK.");
  EXPECT_EQ(final.Kind, ErrorKind::installRefused);
  EXPECT_TRUE(std::filesystem::exists(ws + "/upload.apk"));
  // begin() succeeds again only because the failed operation freed the slot.
  EXPECT_TRUE(bridge.begin(service::Operation::uploadInstall));
}

}  // namespace
}  // namespace kestrova::adb::tool
