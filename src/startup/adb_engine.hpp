#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace kestrova::startup {

inline constexpr std::string_view kSetupLine =
    "SETUP REQUIRED: Android Platform Tools were not found. Follow the steps opening in your "
    "browser.";
inline constexpr std::string_view kBuiltInLine = "The bridge uses its built-in ADB connection.";
inline constexpr std::string_view kBadEngineSetting =
    "KESTROVA_ADB must be auto, platform-tools or built-in";

// Which ADB engine serves, decided once at start from KESTROVA_ADB and the adb search.
struct ADBEngineChoice {
  std::string engine;   // service::engine: platform-tools, built-in or none
  std::string adbPath;  // the adb tool found, empty when none was
  std::optional<std::string> logLine;
};

// setting is KESTROVA_ADB with surrounding white space removed; found is findADB's answer.
// Fails, naming the accepted values, for a setting it does not know.
support::Result<ADBEngineChoice> chooseADBEngine(std::string_view setting,
                                                 const support::Result<std::string>& found);

}  // namespace kestrova::startup
