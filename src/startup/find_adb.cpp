#include "startup/find_adb.hpp"

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "support/text.hpp"

namespace kestrova::startup {

namespace {

constexpr std::string_view adbPathVariable = "KESTROVA_ADB_PATH";
constexpr std::string_view overrideNotAFileMessage = "KESTROVA_ADB_PATH is not an executable file";
constexpr std::string_view overrideRefusedMessage =
    "KESTROVA_ADB_PATH is refused: adb must be an .exe or .com program, not ";
constexpr std::string_view notFoundMessage =
    "install Android Platform Tools or set KESTROVA_ADB_PATH";

// The lookup name on the search path; on Windows the PATHEXT extensions complete it.
constexpr std::string_view searchName = "adb";
constexpr std::string_view platformToolsFolder = "platform-tools";
constexpr std::string_view platformToolsPattern = "platform-tools*";
constexpr std::string_view winApiLibrary = "AdbWinApi.dll";
constexpr std::string_view winUsbApiLibrary = "AdbWinUsbApi.dll";

std::string joinAll(std::string base, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) base = platform::joinPath(base, std::string(part));
  return base;
}

// "*" stands for any run of characters, none included; every other character stands for
// itself, with exact letter case.
bool matchesWildcard(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The paths under base that a pattern of folder-name components names, in the order the
// search tries them: a wildcard component expands to the folder's matching entries in
// byte order; a plain component is joined as it is. A plain component that names nothing
// needs no check here: the usability test of the full path refuses it anyway. A folder
// that is missing or unreadable simply contributes no entries.
std::vector<std::string> expandPattern(const std::string& base,
                                       std::span<const std::string_view> components) {
  std::vector<std::string> paths{base};
  for (std::string_view component : components) {
    std::vector<std::string> next;
    bool wildcard = component.find('*') != std::string_view::npos;
    for (const std::string& dir : paths) {
      if (!wildcard) {
        next.push_back(platform::joinPath(dir, std::string(component)));
        continue;
      }
      for (const std::string& name : platform::listFolder(dir)) {
        if (matchesWildcard(component, name)) next.push_back(platform::joinPath(dir, name));
      }
    }
    paths = std::move(next);
  }
  return paths;
}

}  // namespace

DiscoveryEnvironment DiscoveryEnvironment::fromProcess() {
  return DiscoveryEnvironment{
      .adbPathOverride = platform::environmentVariable(std::string(adbPathVariable)),
      .executablePath = platform::executablePath(),
      .home = platform::homeFolder(),
      .searchPath = platform::environmentVariable("PATH").value_or(""),
      .layout = platform::adbLayout(),
  };
}

support::Result<std::string> findADB() { return findADB(DiscoveryEnvironment::fromProcess()); }

support::Result<std::string> findADB(const DiscoveryEnvironment& env) {
  // A path the user set is final, right or wrong: silently running some other adb would
  // hide their mistake. A script is refused outright, whoever named it.
  if (env.adbPathOverride) {
    std::string_view chosen = support::trimSpace(*env.adbPathOverride);
    if (!chosen.empty()) {
      std::string path(chosen);
      if (!platform::isFile(path)) return support::fail(std::string(overrideNotAFileMessage));
      if (!mayRunAsADB(path, env.layout)) {
        return support::fail(std::string(overrideRefusedMessage) + path,
                             support::ErrorKind::programRefused);
      }
      return path;
    }
  }

  // A copy shipped beside the bridge is the one its packager meant us to use.
  if (env.executablePath) {
    std::string folder = platform::parentFolder(*env.executablePath);
    for (const std::string& candidate :
         {joinAll(folder, {env.layout.programName}),
          joinAll(folder, {platformToolsFolder, env.layout.programName})}) {
      if (platform::isFile(candidate)) return candidate;
    }
  }

  if (auto found = platform::lookPath(searchName, env.searchPath, env.layout.programExtensions)) {
    return *found;
  }

  std::string extracted = findWindowsPlatformTools(env);
  if (!extracted.empty()) return extracted;

  return support::fail(std::string(notFoundMessage));
}

std::string findWindowsPlatformTools(const DiscoveryEnvironment& env) {
  if (!env.home) return "";
  return findWindowsPlatformToolsAtHome(*env.home, env.layout);
}

std::string findWindowsPlatformToolsAtHome(const std::string& home) {
  return findWindowsPlatformToolsAtHome(home, platform::adbLayout());
}

std::string findWindowsPlatformToolsAtHome(const std::string& home,
                                           const platform::AdbLayout& layout) {
  // Downloads first: that is where the setup page tells the user to extract the archive.
  for (std::string_view baseName : {"Downloads", "Desktop"}) {
    std::string base = platform::joinPath(home, std::string(baseName));
    const std::string_view program = layout.programName;
    const std::vector<std::string_view> patterns[] = {
        {platformToolsFolder, program},
        {platformToolsPattern, program},
        {platformToolsPattern, platformToolsFolder, program},
    };
    for (const auto& pattern : patterns) {
      for (const std::string& candidate : expandPattern(base, pattern)) {
        if (isUsableWindowsADB(candidate, layout)) return candidate;
      }
    }
  }
  return "";
}

bool mayRunAsADB(const std::string& path, const platform::AdbLayout& layout) {
  if (layout.programExtensions.empty()) return true;
  // The file's own name, after the last separator of either kind.
  std::string_view name = path;
  if (auto slash = name.find_last_of("\\/"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  // A colon there names a stream of the file ("adb.cmd:x.exe") or a drive-relative path,
  // never a plain program file.
  if (name.find(':') != std::string_view::npos) return false;
  std::string lower = support::asciiLower(name);
  for (const std::string& ending : layout.programExtensions) {
    if (lower.size() > ending.size() && lower.ends_with(ending)) return true;
  }
  return false;
}

bool isUsableWindowsADB(const std::string& path) {
  return isUsableWindowsADB(path, platform::adbLayout());
}

bool isUsableWindowsADB(const std::string& path, const platform::AdbLayout& layout) {
  // adb.exe will not even start without its two libraries beside it, so a folder that
  // lacks them (a half-extracted archive, a stray copy) is passed over.
  if (!layout.needsLibraries) return platform::isExecutableFile(path);
  if (!platform::isFile(path)) return false;
  std::string folder = platform::parentFolder(path);
  return platform::isFile(platform::joinPath(folder, std::string(winApiLibrary))) &&
         platform::isFile(platform::joinPath(folder, std::string(winUsbApiLibrary)));
}

}  // namespace kestrova::startup
