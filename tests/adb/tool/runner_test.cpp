/*
 * Tests for the adb tool helpers. classifyADB reduces adb output and an optional error to a word.
 * cleanOutput collapses white space and cuts the text to 500 bytes. actionableADBError joins a
 * prefix to either the cleaned output or the error text. limitedOutput keeps a bounded head of
 * everything written to it. commandADB runs a scripted fake adb and returns its output beside the
 * error, keeping only the tail of huge output. Most cases are table rows, so each row's input is
 * streamed when an expectation fails.
 */
#include "adb/tool/runner.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_adb_harness.hpp"

namespace kestrova::adb::tool {
namespace {

namespace real = testing::realADB;

// Wraps text in an engaged optional error, so a table row can state a failure in one expression.
std::optional<support::Error> err(std::string_view text) {
  return support::Error(std::string(text));
}

TEST(ClassifyADB, ReadsTheWordsOfConnectAndGetState) {
  struct Row {
    std::string_view output;
    std::optional<support::Error> error;
    std::string_view word;
  };
  // The whole trimmed output must match: Unicode spaces and case are ignored, but an extra line
  // after "device" makes it a failure. An authentication line outranks a later "device offline"
  // line. Output that reads as connected wins even when an error is also given. Empty output fails
  // with or without an error.
  const Row rows[] = {
      {real::connected, std::nullopt, word::connected},
      {real::alreadyConnected, std::nullopt, word::connected},
      {real::device, std::nullopt, word::connected},
      {"DEVICE\r\n", std::nullopt, word::connected},
      {"\u00a0device\u2003\n", std::nullopt, word::connected},
      {"device\nsomething else\n", std::nullopt, word::failure},
      // adb connect reports a pending debugging prompt this way, never as "unauthorized".
      {real::failedToAuthenticate, std::nullopt, word::unauthorized},
      {"FAILED TO AUTHENTICATE to 10.0.0.2:5555", std::nullopt, word::unauthorized},
      {"failed to authenticate to x\nerror: device offline", std::nullopt, word::unauthorized},
      {real::unauthorized, err("exit status 1"), word::unauthorized},
      {"Device UNAUTHORIZED", std::nullopt, word::unauthorized},
      {real::offline, err("exit status 1"), word::offline},
      {"connected to 192.168.77.50:5555\nerror: device offline\n", std::nullopt, word::offline},
      {real::connectionRefused, std::nullopt, word::failure},
      {real::noRoute, std::nullopt, word::failure},
      {real::noAnswer, std::nullopt, word::failure},
      {real::notFound, err("exit status 1"), word::failure},
      {"", err("exit status 1"), word::failure},
      {"", std::nullopt, word::failure},
      {real::connected, err("exit status 1"), word::connected},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(classifyADB(row.output, row.error), row.word) << row.output;
  }
}

// Lengths of 498 and 499 sit on either side of the 500-byte cut once runs of white space become
// one space.
TEST(CleanOutput, CollapsesWhiteSpaceAndCutsAt500Bytes) {
  std::string x498(498, 'x');
  std::string x499(499, 'x');
  struct Row {
    std::string input;
    std::string cleaned;
  };
  // 498 x's plus one space plus "y" is exactly 500 bytes, so nothing is cut. 499 x's plus " y" is
  // 501 bytes, so it is cut to 500 (499 x's and the space) and "…" is appended. "é" is two bytes,
  // so the cut keeps only its first byte.
  const Row rows[] = {
      {"  one\t\n\n two  \r\n  three \n", "one two three"},
      {" \t\n\u00a0\u3000 ", ""},
      {"a\u2028b\u0085c", "a b c"},
      {x498 + "\t\t\ny", x498 + " y"},    // 500 bytes once collapsed: kept
      {x499 + "  \n y", x499 + " …"},     // 501 bytes: cut to 500 and marked
      {x499 + "é", x499 + "\xC3" + "…"},  // the cut may split a character
      {std::string(600, 'z'), std::string(500, 'z') + "…"},
  };
  for (const auto& row : rows) EXPECT_EQ(cleanOutput(row.input), row.cleaned) << row.input;
}

// Whitespace-only output falls back to the error text, and with neither output nor error the
// prefix stands alone; otherwise the parts are joined with ": ".
TEST(ActionableADBError, PrefersCleanedOutputThenErrorThenPrefix) {
  // Longer than the 500-byte cut, which shows the error text bypasses cleanOutput.
  std::string longError(600, 'e');
  EXPECT_EQ(actionableADBError("Could not connect", " failed\n to\tconnect ", err("exit status 1")),
            "Could not connect: failed to connect");
  EXPECT_EQ(actionableADBError("ADB could not start", " \n\t", err("exit status 1")),
            "ADB could not start: exit status 1");
  EXPECT_EQ(actionableADBError("ADB could not start", "", std::nullopt), "ADB could not start");
  // The error text is passed on whole, never cleaned or cut.
  EXPECT_EQ(actionableADBError("P", "", err("a  b\n" + longError)), "P: a  b\n" + longError);
}

// The cap is 16384 bytes: 10000 "a" plus the first 6384 "b" fill it. Write still reports the full
// length each time, so a caller never sees a short write, and String() adds the marker only when
// bytes were dropped.
TEST(LimitedOutput, KeepsSixteenKiBAndAcceptsEveryWrite) {
  limitedOutput twoWrites;
  EXPECT_EQ(twoWrites.Write(std::string(10000, 'a')), 10000u);
  EXPECT_EQ(twoWrites.Write(std::string(10000, 'b')), 10000u);
  EXPECT_EQ(twoWrites.text, std::string(10000, 'a') + std::string(6384, 'b'));
  EXPECT_TRUE(twoWrites.truncated);
  EXPECT_EQ(twoWrites.String(), twoWrites.text + "\n[Output truncated]");

  // Filling the cap exactly does not set truncated, and neither does an empty write; only a byte
  // that no longer fits sets it, and the text stays at 16384.
  limitedOutput exact;
  exact.Write(std::string(16000, 'a'));
  exact.Write(std::string(384, 'b'));
  EXPECT_EQ(exact.text.size(), 16384u);
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.Write(""), 0u);
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.String(), exact.text);
  EXPECT_EQ(exact.Write("c"), 1u);
  EXPECT_TRUE(exact.truncated);
  EXPECT_EQ(exact.text.size(), 16384u);
}

TEST(CommandADB, ReturnsTheOutputBesideTheError) {
  // The script answers a get-state for any serial with the unauthorized text on stderr and exit
  // status 1, so stderr must reach the output.
  testing::FakeADB fake("match -s * get-state\nerr " + testing::scriptText(real::unauthorized) +
                        "\nexit 1\n");
  commandADB runner(fake.path());
  auto r = runner.run(support::Context::background(), {"-s", "192.168.77.50:5555", "get-state"});
  EXPECT_EQ(r.output, real::unauthorized);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "exit status 1");

  // An already-cancelled context yields "context canceled" with empty output, and the call count
  // staying at one shows adb was never started.
  auto cancelled = support::withCancel(support::Context::background());
  cancelled.cancel();
  r = runner.run(cancelled, {"start-server"});
  EXPECT_EQ(r.output, "");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "context canceled");
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST(CommandADB, KeepsOnlyTheTailOfAHugeOutput) {
  // 100 MB of noise, then the words that decide: only the last 64 KiB are kept.
  const std::string line(999, 'n');
  // 100000 lines of 999 characters plus a newline is 100,000,000 bytes before the connected text.
  testing::FakeADB fake("match connect\nrepeat 100000 " + testing::scriptText(line + "\n") +
                        "\nout " + testing::scriptText(real::connected) + "\n");
  commandADB runner(fake.path());
  auto r = runner.run(support::Context::background(), {"connect", "192.168.77.50:5555"});
  EXPECT_FALSE(r.error);
  // The kept tail is exactly kCommandTail bytes and still ends with the deciding words, so
  // classifyADB reads it as connected.
  ASSERT_EQ(r.output.size(), kCommandTail);
  EXPECT_TRUE(r.output.ends_with(std::string(line) + "\n" + std::string(real::connected)));
  EXPECT_EQ(classifyADB(r.output, r.error), word::connected);
}

TEST(CommandADB, AProgramThatCannotBeRunSaysSoInPlainWords) {
  testing::TempDir dir;
  const std::string missing = dir.file("adb-gone");
  commandADB runner(missing);
  auto r = runner.run(support::Context::background(), {"start-server"});
  ASSERT_TRUE(r.error);
  // rfind at position 0 is a prefix test: the error must begin with "could not run", the path and
  // ": ".
  EXPECT_EQ(r.error->text().rfind("could not run " + missing + ": ", 0), 0u) << r.error->text();
}

}  // namespace
}  // namespace kestrova::adb::tool
