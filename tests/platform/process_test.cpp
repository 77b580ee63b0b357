// kestrova-test-label: concurrency
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "fakes/fake_adb_harness.hpp"

namespace kestrova::platform {
namespace {

using namespace std::chrono_literals;
using support::Clock;
using testing::FakeADB;
using testing::scriptText;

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

std::string errorOf(const support::Status& s) { return s ? "" : s.error().text(); }

TEST(ProcessExitText, SmallCodesInDecimalLargeInHex) {
  EXPECT_EQ(exitStatusText(1), "exit status 1");
  EXPECT_EQ(exitStatusText(255), "exit status 255");
  EXPECT_EQ(exitStatusText(65535), "exit status 65535");
  EXPECT_EQ(exitStatusText(65536), "exit status 0x10000");
  EXPECT_EQ(exitStatusText(0xC0000005), "exit status 0xc0000005");
}

class ProcessRun : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(testing::zombieChildren().empty()); }
};

TEST_F(ProcessRun, ReportsOutputInOrderAndExitStatus) {
  // How a program ends differs: a POSIX exit status is one byte and a signal can end the
  // program; a Windows exit code is 32 bits and a crash is an exception code.
  FakeADB fake(
      "match mixed\nout \"one \"\nerr \"two \"\nout \"three\"\n"
      "match three\nout \"x\\n\"\nexit 3\n"
#ifdef _WIN32
      "match max\nexit 65535\n"
      "match crash\nout \"bye\"\nexit 3221225477\n");
#else
      "match max\nexit 255\n"
      "match killed\nout \"bye\"\nsignal 15\n");
#endif
  struct Row {
    std::string arg;
    std::string output;
    std::string error;
  };
  for (const auto& row : std::vector<Row>{{"mixed", "one two three", ""},
                                          {"three", "x\n", "exit status 3"},
#ifdef _WIN32
                                          {"max", "", "exit status 65535"},
                                          {"crash", "bye", "exit status 0xc0000005"}}) {
#else
                                          {"max", "", "exit status 255"},
                                          {"killed", "bye", "signal: terminated"}}) {
#endif
    auto r = runFake(fake, support::Context::background(), {row.arg});
    EXPECT_EQ(r.output, row.output) << row.arg;
    EXPECT_EQ(errorOf(r.status), row.error) << row.arg;
  }
}

TEST_F(ProcessRun, PassesEachArgumentAsItIsAndReadsLargeOutputWhole) {
  FakeADB fake("match -s\nrepeat 50000 0123456789\n");
  std::vector<std::string> args{"-s", "192.168.77.50:5555", "shell", "echo 'a  b' \"$HOME\" ; ls"};
#ifdef _WIN32
  // The command line is one string on Windows: each argument must come back whole, as the
  // C runtime's rules split it, whatever spaces, quotes and backslashes it holds.
  args.insert(args.end(),
              {"", "tab\there", "say \"hi\"", "trailing\\", "C:\\dir with space\\",
               "\\\\server\\share", "x\\\\\"y", "\\\"", "\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"});
#endif
  auto r = runFake(fake, support::Context::background(), args);
  ASSERT_TRUE(r.status) << errorOf(r.status) << r.output;
  EXPECT_EQ(r.output.size(), 500000u);
  EXPECT_EQ(fake.calls(), std::vector<std::vector<std::string>>{args});
}

TEST_F(ProcessRun, DeadlineTerminatesTheProgramAndKeepsItsOutput) {
  FakeADB fake("match\nout \"partial\\n\"\nsleep 20000\n");
  // Room for the program to start and print first even under Wine on a busy machine; it
  // then sleeps for 20 s, so a run well under that was ended by the deadline.
  auto deadline = support::withDeadline(support::Context::background(), 3s);
  auto r = runFake(fake, deadline, {"shell"});
  EXPECT_EQ(errorOf(r.status), "exit status 1");
  EXPECT_EQ(r.output, "partial\n");
  EXPECT_LT(r.took, 10s);
}

TEST_F(ProcessRun, CancellationTerminatesTheProgram) {
  FakeADB fake("match\nsleep 20000\n");
  auto cancel = support::withCancel(support::Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  auto r = runFake(fake, cancel, {"install"});
  canceller.join();
  EXPECT_EQ(errorOf(r.status), "exit status 1");
  EXPECT_LT(r.took, 10s);  // against the program's 20 s sleep
}

TEST_F(ProcessRun, EndedContextStartsNothing) {
  FakeADB fake("match\nout \"ran\"\n");
  auto cancelled = support::withCancel(support::Context::background());
  cancelled.cancel();
  auto expired = support::withDeadline(support::Context::background(), 0s);

  auto r = runFake(fake, cancelled, {"start-server"});
  EXPECT_EQ(errorOf(r.status), "context canceled");
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(errorOf(runFake(fake, expired, {"connect"}).status), "context deadline exceeded");
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(ProcessRun, FailedStartGivesTheSystemsReason) {
  testing::TempDir dir;
#ifdef _WIN32
  // The system words the reason its own way here: only its presence is checked.
  std::string missing = platform::joinPath(dir.path(), "missing\\adb.exe");
  std::string out;
  auto r = runProcess(support::Context::background(), missing, {"version"},
                      [&out](std::string_view p) { out.append(p); });
  ASSERT_FALSE(r);
  std::string prefix = "could not run " + missing + ": ";
  EXPECT_TRUE(r.error().text().starts_with(prefix)) << r.error().text();
  EXPECT_GT(r.error().text().size(), prefix.size());
  EXPECT_TRUE(r.error().is(support::ErrorKind::cannotRun));
  EXPECT_EQ(out, "");
#else
  std::string missing = dir.file("missing/adb");
  std::string notExecutable = dir.file("adb");
  testing::writeFile(notExecutable, "not a program");
  std::string out;
  auto sink = [&out](std::string_view p) { out.append(p); };

  auto r = runProcess(support::Context::background(), missing, {"version"}, sink);
  EXPECT_EQ(errorOf(r), "could not run " + missing + ": no such file or directory");
  EXPECT_TRUE(r.error().is(support::ErrorKind::cannotRun));
  r = runProcess(support::Context::background(), notExecutable, {"version"}, sink);
  EXPECT_EQ(errorOf(r), "could not run " + notExecutable + ": permission denied");
  EXPECT_TRUE(r.error().is(support::ErrorKind::cannotRun));
  EXPECT_EQ(out, "");
#endif
}

// adb start-server leaves its server running with the output it was given; a descendant
// like that which kept the pipe must not hold the run.
TEST_F(ProcessRun, DescendantHoldingThePipeDoesNotHoldTheRun) {
  FakeADB fake("match start-server\nerr " + scriptText(testing::realADB::daemonStarted) +
               "\ndaemon 4000\nexit 0\n");
  auto r = runFake(fake, support::Context::background(), {"start-server"});
  EXPECT_TRUE(r.status) << errorOf(r.status);
  EXPECT_EQ(r.output, testing::realADB::daemonStarted);
  EXPECT_LT(r.took, 1800ms);
}

#ifdef _WIN32
TEST_F(ProcessRun, ChildGetsNullInputOnePipeAndNoOtherHandle) {
  FakeADB fake;
  // An inheritable handle of ours: exactly what must not reach adb's server.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  std::string scriptPath = fake.scriptPath();
  std::wstring marker(scriptPath.begin(), scriptPath.end());
  HANDLE h = ::CreateFileW(marker.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(h));
  fake.setScript("match\nhandles " + scriptText(fake.file("handles")) + " " + value + " script\n");
  auto r = runFake(fake, support::Context::background(), {"start-server"});
  ASSERT_TRUE(r.status) << r.output;
  EXPECT_EQ(testing::readFile(fake.file("handles")),
            "stdin char\nstdout pipe\nstderr pipe\nshared yes\n" + value + " closed\n");

  // The probe does see the handle in a child that inherits everything.
  std::string fakePath = fake.path();
  std::wstring program(fakePath.begin(), fakePath.end());
  std::wstring line = L"fake_adb probe";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               nullptr, &si, &pi));
  ::WaitForSingleObject(pi.hProcess, 10000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(h);
  EXPECT_TRUE(testing::readFile(fake.file("handles")).ends_with(value + " open\n"))
      << testing::readFile(fake.file("handles"));
}
#else
TEST_F(ProcessRun, ChildGetsNullInputOnePipeAndNoOtherDescriptor) {
  FakeADB fake;
  fake.setScript("match\nfds " + scriptText(fake.file("fds")) + "\n");
  // Opened the C way, without close-on-exec: exactly what must not reach adb's server.
  std::FILE* marker = std::fopen(fake.scriptPath().c_str(), "r");
  ASSERT_NE(marker, nullptr);
  auto r = runFake(fake, support::Context::background(), {"start-server"});
  std::fclose(marker);
  ASSERT_TRUE(r.status) << r.output;

  std::istringstream lines(testing::readFile(fake.file("fds")));
  std::vector<std::pair<int, std::string>> fds;
  int fd = 0;
  std::string target;
  while (lines >> fd >> target) fds.emplace_back(fd, target);
  ASSERT_EQ(fds.size(), 3u) << testing::readFile(fake.file("fds"));
  EXPECT_EQ(fds[0], std::make_pair(0, std::string("/dev/null")));
  EXPECT_EQ(fds[1].first, 1);
  EXPECT_TRUE(fds[1].second.starts_with("pipe:")) << fds[1].second;
  EXPECT_EQ(fds[2], std::make_pair(2, fds[1].second));
}
#endif

}  // namespace
}  // namespace kestrova::platform
