/*
 * Maps the KESTROVA_ADB setting and the adb search result to an engine. Empty or auto takes the
 * found tool, else the built-in client; platform-tools with no tool found gives none and the setup
 * line; built-in ignores the search.
 */
#include "startup/adb_engine.hpp"

#include "service/app.hpp"

namespace kestrova::startup {

support::Result<ADBEngineChoice> chooseADBEngine(std::string_view setting,
                                                 const support::Result<std::string>& found) {
  // Every choice carries the found path, even built-in; it is empty when the search failed.
  std::string path = found ? *found : std::string();
  if (setting.empty() || setting == "auto") {
    if (found) return ADBEngineChoice{std::string(service::engine::platformTools), path, {}};
    return ADBEngineChoice{std::string(service::engine::builtIn), path, std::string(kBuiltInLine)};
  }
  if (setting == service::engine::platformTools) {
    if (found) return ADBEngineChoice{std::string(service::engine::platformTools), path, {}};
    return ADBEngineChoice{std::string(service::engine::none), path, std::string(kSetupLine)};
  }
  if (setting == service::engine::builtIn) {
    return ADBEngineChoice{std::string(service::engine::builtIn), path, std::string(kBuiltInLine)};
  }
  return support::fail(std::string(kBadEngineSetting));
}

}  // namespace kestrova::startup
