/*
 * Runs the fake adb program through runProcess on Windows and checks what a caller gets back. The
 * checks cover stdout and stderr merged in order, exit-code text, exact argument passing, deadline
 * and cancellation, start failures, a descendant that keeps the output handles, and which handles
 * the child inherits. FakeADB runs a small script given as text, whose commands write to either
 * stream, repeat output, sleep, exit, start a daemon or report handles. fake.calls() records each
 * argument list it received. runFake times one runProcess call and gathers every chunk passed to
 * the output callback.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "support/fake_adb_harness.hpp"

namespace kestrova::platform {
namespace {

using namespace std::chrono_literals;
using support::Clock;
using testing::FakeADB;
using testing::scriptText;

// output holds the chunks in the order the callback received them, and took is the wall time of
// the whole runProcess call.
struct Ran {
  std::string output;
  support::Status status;
  Clock::duration took;
};

Ran runFake(const FakeADB& fake, const support::Context& ctx, std::vector<std::string> args) {
  Ran r;
  auto start = Clock::now();
  r.status = runProcess(ctx, fake.path(), args, [&r](std::string_view p) { r.output.append(p); });
  r.took = Clock::now() - start;
  return r;
}

// Maps success to "", so table rows can use an empty string for "no error".
std::string errorOf(const support::Status& s) { return s ? "" : s.error().text(); }

// "mixed" writes to stdout, stderr, then stdout, and the single expected string "one two three"
// shows both streams reach one ordered callback. 65535 must print in decimal while 3221225477
// prints as 0xc0000005.
TEST(ProcessRunWin, ReportsOutputInOrderAndExitCodes) {
  FakeADB fake(
      "match mixed\nout \"one \"\nerr \"two \"\nout \"three\"\n"
      "match three\nout \"x\\n\"\nexit 3\n"
      "match max\nexit 65535\n"
      "match crash\nout \"bye\"\nexit 3221225477\n");
  struct Row {
    std::string arg;
    std::string output;
    std::string error;
  };
  for (const auto& row : std::vector<Row>{{"mixed", "one two three", ""},
                                          {"three", "x\n", "exit status 3"},
                                          {"max", "", "exit status 65535"},
                                          {"crash", "bye", "exit status 0xc0000005"}}) {
    auto r = runFake(fake, support::Context::background(), {row.arg});
    EXPECT_EQ(r.output, row.output) << row.arg;
    EXPECT_EQ(errorOf(r.status), row.error) << row.arg;
  }
}

// The command line is one string on Windows: each argument must come back whole, as the
// C runtime's rules split it, whatever spaces, quotes and backslashes it holds.
TEST(ProcessRunWin, PassesEachArgumentAsItIsAndReadsLargeOutputWhole) {
  // The fake writes 50000 copies of a 10-byte string, so 500000 bytes must arrive in full.
  FakeADB fake("match -s\nrepeat 50000 0123456789\n");
  // The arguments cover an empty one, a tab, embedded quotes, a trailing backslash that must not
  // escape the closing quote, backslashes before a quote, a leading double backslash and non-ASCII
  // UTF-8. Each must survive being joined into one command line and split again.
  std::vector<std::string> args{"-s",
                                "192.168.77.50:5555",
                                "shell",
                                "echo 'a  b' \"$HOME\" ; ls",
                                "",
                                "tab\there",
                                "say \"hi\"",
                                "trailing\\",
                                "C:\\dir with space\\",
                                "\\\\server\\share",
                                "x\\\\\"y",
                                "\\\"",
                                "\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"};
  auto r = runFake(fake, support::Context::background(), args);
  ASSERT_TRUE(r.status) << errorOf(r.status) << r.output;
  EXPECT_EQ(r.output.size(), 500000u);
  // There must be exactly one recorded call, equal to args element by element.
  EXPECT_EQ(fake.calls(), std::vector<std::vector<std::string>>{args});
}

TEST(ProcessRunWin, DeadlineTerminatesTheProgramAndKeepsItsOutput) {
  FakeADB fake("match\nout \"partial\\n\"\nsleep 20000\n");
  // The fake prints a line, then sleeps 20000. After the 300 ms deadline the program must be ended
  // with exit status 1, keep the line it already wrote, and finish in under 2 s.
  auto deadline = support::withDeadline(support::Context::background(), 300ms);
  auto r = runFake(fake, deadline, {"shell"});
  EXPECT_EQ(errorOf(r.status), "exit status 1");
  EXPECT_EQ(r.output, "partial\n");
  EXPECT_LT(r.took, 2s);
}

TEST(ProcessRunWin, CancellationTerminatesTheProgram) {
  FakeADB fake("match\nsleep 20000\n");
  auto cancel = support::withCancel(support::Context::background());
  // Cancels from another thread while runProcess is blocked. The join comes before the checks so
  // the thread, which refers to cancel, has finished.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  auto r = runFake(fake, cancel, {"install"});
  canceller.join();
  EXPECT_EQ(errorOf(r.status), "exit status 1");
  EXPECT_LT(r.took, 2s);
}

// Both contexts have already ended, so runProcess must return the context's error without starting
// the program, and calls() stays empty.
TEST(ProcessRunWin, EndedContextStartsNothing) {
  FakeADB fake("match\nout \"ran\"\n");
  auto cancelled = support::withCancel(support::Context::background());
  cancelled.cancel();
  auto expired = support::withDeadline(support::Context::background(), 0s);
  EXPECT_EQ(errorOf(runFake(fake, cancelled, {"start-server"}).status), "context canceled");
  EXPECT_EQ(errorOf(runFake(fake, expired, {"connect"}).status), "context deadline exceeded");
  EXPECT_TRUE(fake.calls().empty());
}

TEST(ProcessRunWin, FailedStartGivesTheSystemsReason) {
  testing::TempDir dir;
  // The folder does not exist, so starting fails. Only the "fork/exec <path>: " prefix and some
  // text after it are checked, since the system's wording varies.
  std::string missing = platform::joinPath(dir.path(), "missing\\adb.exe");
  std::string out;
  auto r = runProcess(support::Context::background(), missing, {"version"},
                      [&out](std::string_view p) { out.append(p); });
  ASSERT_FALSE(r);
  std::string prefix = "fork/exec " + missing + ": ";
  EXPECT_TRUE(r.error().text().starts_with(prefix)) << r.error().text();
  EXPECT_GT(r.error().text().size(), prefix.size());
  EXPECT_EQ(out, "");
}

// adb start-server leaves its server running with the output handles it was given; a
// descendant like that must not hold the run.
TEST(ProcessRunWin, DescendantHoldingThePipeDoesNotHoldTheRun) {
  // The fake writes the daemon message to stderr, starts a daemon that keeps the output handles,
  // then exits 0. The run must end with the fake and not wait for the daemon, as the 1800 ms bound
  // checks.
  FakeADB fake("match start-server\nerr " + scriptText(testing::realADB::daemonStarted) +
               "\ndaemon 4000\nexit 0\n");
  auto r = runFake(fake, support::Context::background(), {"start-server"});
  EXPECT_TRUE(r.status) << errorOf(r.status);
  EXPECT_EQ(r.output, testing::realADB::daemonStarted);
  EXPECT_LT(r.took, 1800ms);
}

TEST(ProcessRunWin, ChildGetsNullInputOnePipeAndNoOtherHandle) {
  FakeADB fake;
  // An inheritable handle of ours: exactly what must not reach adb's server.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  std::string scriptPath = fake.scriptPath();
  std::wstring marker(scriptPath.begin(), scriptPath.end());
  HANDLE h = ::CreateFileW(marker.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The handle's numeric value goes into the script so the fake can test whether that handle is
  // open in the child.
  std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(h));
  fake.setScript("match\nhandles " + scriptText(fake.file("handles")) + " " + value + " script\n");
  auto r = runFake(fake, support::Context::background(), {"start-server"});
  ASSERT_TRUE(r.status) << r.output;
  // Expected: null input (a character device), stdout and stderr as pipes, both sharing one pipe,
  // and the marker handle closed.
  EXPECT_EQ(testing::readFile(fake.file("handles")),
            "stdin char\nstdout pipe\nstderr pipe\nshared yes\n" + value + " closed\n");

  // The probe does see the handle in a child that inherits everything.
  std::string fakePath = fake.path();
  std::wstring program(fakePath.begin(), fakePath.end());
  std::wstring line = L"fake_adb probe";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // bInheritHandles TRUE passes h on. The probe reporting it open shows the earlier "closed" was
  // not a blind spot of the probe. line is a writable buffer, as CreateProcessW requires.
  ASSERT_TRUE(::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               nullptr, &si, &pi));
  ::WaitForSingleObject(pi.hProcess, 10000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(h);
  EXPECT_TRUE(testing::readFile(fake.file("handles")).ends_with(value + " open\n"))
      << testing::readFile(fake.file("handles"));
}

}  // namespace
}  // namespace kestrova::platform
