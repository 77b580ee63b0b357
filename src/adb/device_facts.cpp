#include "adb/device_facts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "support/text.hpp"

namespace kestrova::adb {
namespace {

// Each fact after a marker line of its own: a fact that prints nothing (a property the TV
// lacks) is then an empty line under its marker, never another fact's value.
struct Fact {
  std::string_view marker;
  std::string_view command;
};
constexpr Fact kFacts[] = {
    {"@sdk", "getprop ro.build.version.sdk"},
    {"@release", "getprop ro.build.version.release"},
    {"@fireos", "getprop ro.build.version.fireos"},
    {"@versionname", "getprop ro.build.version.name"},
    {"@model", "getprop ro.product.model"},
    {"@abilist", "getprop ro.product.cpu.abilist"},
    {"@abi", "getprop ro.product.cpu.abi"},
    {"@abi2", "getprop ro.product.cpu.abi2"},
    {"@density", "getprop ro.sf.lcd_density"},
    {"@locale", "getprop persist.sys.locale"},
    {"@productlocale", "getprop ro.product.locale"},
    {"@name", "settings get global device_name"},
    // toybox's df (Fire OS 6 and later) counts 1K blocks; the old toolbox one prints sizes
    // such as 4.0G. Both have a header line.
    {"@df", "df /data"},
};

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    out.push_back(support::trimSpace(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::optional<long long> integer(std::string_view text) {
  long long value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// toolbox df's sizes: "4.0G", "512M", "100K", or plain bytes.
std::optional<std::uint64_t> humanSize(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double scale = 1;
  switch (text.back()) {
    case 'K':
      scale = 1024.0;
      break;
    case 'M':
      scale = 1024.0 * 1024;
      break;
    case 'G':
      scale = 1024.0 * 1024 * 1024;
      break;
    case 'T':
      scale = 1024.0 * 1024 * 1024 * 1024;
      break;
    default:
      break;
  }
  if (scale != 1) text.remove_suffix(1);
  double value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::llround(value * scale));
}

// Free bytes from df's header and its row for /data.
std::optional<std::uint64_t> freeSpace(const std::vector<std::string_view>& block) {
  if (block.size() < 2) return std::nullopt;
  auto header = support::fields(block[0]);
  for (std::size_t i = 1; i < block.size(); ++i) {
    // Columns are matched by position: toybox's last heading ("Mounted on") is two words,
    // so the row has one field less than the header.
    auto row = support::fields(block[i]);
    if (row.size() < 4) continue;
    for (std::size_t c = 0; c < header.size() && c < row.size(); ++c) {
      if (header[c] == "Available") {  // toybox: 1K blocks
        if (auto k = integer(row[c]); k && *k >= 0) return std::uint64_t(*k) * 1024;
      } else if (header[c] == "Free") {  // toolbox
        return humanSize(row[c]);
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> commaList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = support::trimSpace(text.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

std::string deviceFactsCommand() {
  std::string command;
  for (const auto& f : kFacts) {
    if (!command.empty()) command += ';';
    command += "echo " + std::string(f.marker) + ";" + std::string(f.command) + " 2>/dev/null";
  }
  // The list ends with a command that succeeds: a fact the TV lacks must not read as the
  // shell failing.
  return command + ";echo @end";
}

bool endsFacts(std::string_view output) {
  auto all = lines(output);
  return std::find(all.begin(), all.end(), "@end") != all.end();
}

apk::DeviceProfile parseDeviceFacts(std::string_view output) {
  // The lines under each marker.
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> blocks;
  for (auto line : lines(output)) {
    bool marker = line == "@end";
    if (marker) blocks.push_back({line, {}});
    for (const auto& f : kFacts) {
      if (line == f.marker) {
        blocks.push_back({f.marker, {}});
        marker = true;
        break;
      }
    }
    if (!marker && !blocks.empty() && !line.empty()) blocks.back().second.push_back(line);
  }
  auto first = [&](std::string_view marker) -> std::string_view {
    for (const auto& [m, content] : blocks) {
      if (m == marker && !content.empty()) return content.front();
    }
    return {};
  };
  auto block = [&](std::string_view marker) -> std::vector<std::string_view> {
    for (const auto& [m, content] : blocks) {
      if (m == marker) return content;
    }
    return {};
  };

  apk::DeviceProfile d;
  if (auto sdk = integer(first("@sdk")); sdk && *sdk > 0 && *sdk < 1000) d.sdk = int(*sdk);
  d.release = first("@release");
  if (auto fireOs = first("@fireos"); !fireOs.empty()) {
    d.fireOs = std::string(fireOs);
  } else if (auto name = first("@versionname"); name.starts_with("Fire OS ")) {
    auto rest = name.substr(8);
    d.fireOs = std::string(rest.substr(0, rest.find(' ')));
  }
  d.model = first("@model");
  d.modelName = fireTvModelName(d.model).value_or(d.model);
  if (auto name = first("@name"); name != "null") d.deviceName = name;
  d.abis = commaList(first("@abilist"));
  if (d.abis.empty()) {
    // Older systems name two: the best and the one below it.
    for (auto marker : {"@abi", "@abi2"}) {
      if (auto abi = first(marker); !abi.empty()) d.abis.emplace_back(abi);
    }
  }
  if (auto density = integer(first("@density")); density && *density > 0 && *density < 10000) {
    d.density = int(*density);
  }
  for (auto marker : {"@locale", "@productlocale"}) {
    if (auto locale = first(marker); !locale.empty() && d.locales.empty()) {
      d.locales.emplace_back(locale);
    }
  }
  d.freeBytes = freeSpace(block("@df"));
  return d;
}

bool isPackageName(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  int parts = 0;
  while (true) {
    auto dot = text.find('.');
    auto part = text.substr(0, dot);
    if (part.empty() || !isNameStart(part.front())) return false;
    for (char c : part) {
      if (!isNameChar(c)) return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts >= 2;
}

std::string installedVersionCommand(std::string_view package) {
  return "dumpsys package " + std::string(package);
}

std::optional<apk::InstalledVersion> parseInstalledVersion(std::string_view output) {
  // The package's own entry comes under "Packages:"; resolver tables before it may name
  // other things, and a hidden system copy after it keeps the version it shipped with.
  auto at = output.find("Packages:");
  if (at == std::string_view::npos) return std::nullopt;
  std::optional<apk::InstalledVersion> found;
  for (auto line : lines(output.substr(at))) {
    if (line.empty()) continue;
    if (line.starts_with("Hidden system packages:") || line.starts_with("Queries:")) break;
    if (!found && line.starts_with("versionCode=")) {
      auto value = line.substr(12);
      value = value.substr(0, value.find(' '));
      if (auto code = integer(value)) found = apk::InstalledVersion{*code, {}};
    } else if (found && found->versionName.empty() && line.starts_with("versionName=")) {
      found->versionName = std::string(line.substr(12));
      break;
    }
  }
  return found;
}

bool knowsInstalledVersion(std::string_view output) {
  if (parseInstalledVersion(output)) return true;
  // Nougat and later say so under "Dexopt state:", Android 12 and later in a line of its
  // own; both name the package they could not find.
  return output.find("Unable to find package:") != std::string_view::npos;
}

std::optional<std::string_view> fireTvModelName(std::string_view model) {
  // Amazon's published build models of its own Fire TV devices.
  struct Row {
    std::string_view model, name;
  };
  static constexpr Row rows[] = {
      {"AFTB", "Fire TV (1st gen)"},
      {"AFTS", "Fire TV (2nd gen)"},
      {"AFTN", "Fire TV (3rd gen)"},
      {"AFTM", "Fire TV Stick (1st gen)"},
      {"AFTT", "Fire TV Stick (2nd gen)"},
      {"AFTSSS", "Fire TV Stick (3rd gen)"},
      {"AFTSS", "Fire TV Stick Lite / HD"},
      {"AFTMM", "Fire TV Stick 4K"},
      {"AFTKM", "Fire TV Stick 4K (2nd gen)"},
      {"AFTKA", "Fire TV Stick 4K Max"},
      {"AFTKRT", "Fire TV Stick 4K Max (2nd gen)"},
      {"AFTA", "Fire TV Cube (1st gen)"},
      {"AFTR", "Fire TV Cube (2nd gen)"},
      {"AFTGAZL", "Fire TV Cube (3rd gen)"},
  };
  for (const auto& r : rows) {
    if (r.model == model) return r.name;
  }
  return std::nullopt;
}

std::string launchCommand(std::string_view package, bool tvLauncher) {
  return "monkey -p " + std::string(package) + " -c android.intent.category." +
         (tvLauncher ? "LEANBACK_LAUNCHER" : "LAUNCHER") + " 1";
}

bool launched(std::string_view output) {
  return output.find("Events injected: 1") != std::string_view::npos &&
         output.find("monkey aborted") == std::string_view::npos;
}

}  // namespace kestrova::adb
