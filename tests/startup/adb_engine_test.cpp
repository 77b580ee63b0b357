/*
 * Checks chooseADBEngine against a table of every KESTROVA_ADB setting and both search outcomes.
 * For each pair it checks the engine chosen, the log line and the adb path. It then checks that
 * any setting other than the three accepted spellings is refused with one fixed error, even when
 * adb was found.
 */
#include "startup/adb_engine.hpp"

#include <gtest/gtest.h>

namespace kestrova::startup {
namespace {

TEST(ChooseADBEngine, SettingAndSearchDecideTheEngine) {
  const support::Result<std::string> found("/opt/platform-tools/adb");
  const support::Result<std::string> missing =
      support::fail("install Android Platform Tools or set KESTROVA_ADB_PATH");
  struct Case {
    std::string setting;
    bool adbFound;
    std::string engine;
    std::string log;  // empty: no line
  };
  const std::string builtIn = "The bridge uses its built-in ADB connection.";
  const std::string setup =
      "SETUP REQUIRED: Android Platform Tools were not found. Follow the steps opening in your "
      "browser.";
  // "platform-tools" with a failed search still succeeds: it yields engine "none" and the setup
  // line rather than an error.
  const Case cases[] = {
      {"", true, "platform-tools", ""},
      {"auto", true, "platform-tools", ""},
      {"", false, "built-in", builtIn},
      {"auto", false, "built-in", builtIn},
      {"platform-tools", true, "platform-tools", ""},
      {"platform-tools", false, "none", setup},
      {"built-in", true, "built-in", builtIn},
      {"built-in", false, "built-in", builtIn},
  };
  for (const auto& c : cases) {
    auto chosen = chooseADBEngine(c.setting, c.adbFound ? found : missing);
    ASSERT_TRUE(chosen) << c.setting;
    EXPECT_EQ(chosen->engine, c.engine) << c.setting << " found=" << c.adbFound;
    // value_or("") turns "no log line" into the empty string the table uses.
    EXPECT_EQ(chosen->logLine.value_or(""), c.log) << c.setting << " found=" << c.adbFound;
    // The found path is carried whenever the search succeeded, even when the built-in engine is
    // chosen.
    EXPECT_EQ(chosen->adbPath, c.adbFound ? *found : "") << c.setting;
  }
  // Matching is exact and case-sensitive: "none" is an engine result, never an accepted setting.
  for (std::string bad : {"Auto", "builtin", "platform_tools", "none", "adb"}) {
    auto chosen = chooseADBEngine(bad, found);
    ASSERT_FALSE(chosen) << bad;
    EXPECT_EQ(chosen.error().text(), "KESTROVA_ADB must be auto, platform-tools or built-in");
  }
}

}  // namespace
}  // namespace kestrova::startup
