#pragma once

// The APK reader's test material, made by tests/apk/build_test_apks.py at build time
// (KESTROVA_TEST_APK_DIR), and readers of what Android's aapt said about each APK there:
// the oracle the reader's results are compared with.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::testing {

inline std::string testApkPath(std::string_view name) {
  return std::string(KESTROVA_TEST_APK_DIR) + "/" + std::string(name);
}

// A whole file; a missing one fails the test (the material is always built).
inline std::string readTestFile(std::string_view name) {
  std::ifstream in(testApkPath(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing " << testApkPath(name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The key='value' pairs of one line of aapt's output.
inline std::map<std::string, std::string> quotedFields(const std::string& line) {
  static const std::regex field(R"(([A-Za-z][\w-]*)='([^']*)')");
  std::map<std::string, std::string> out;
  for (std::sregex_iterator it(line.begin(), line.end(), field), end; it != end; ++it) {
    out.emplace((*it)[1], (*it)[2]);
  }
  return out;
}

// The values quoted on a line: native-code: 'a' 'b'.
inline std::vector<std::string> quotedValues(const std::string& line) {
  static const std::regex value(R"('([^']*)')");
  std::vector<std::string> out;
  for (std::sregex_iterator it(line.begin(), line.end(), value), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// What `aapt dump badging` says, as far as the reader's details go.
struct Badging {
  std::string package;
  std::string versionCode;
  std::string versionName;
  std::optional<std::string> split;
  std::optional<std::string> sdkVersion;
  std::optional<std::string> targetSdkVersion;
  std::optional<std::string> label;
  std::map<int, std::string> icons;  // application-icon-<density>
  std::vector<std::string> launchable;
  std::vector<std::string> leanbackLaunchable;
  std::vector<std::string> nativeCode;
  std::vector<std::string> features;  // declared required ones
  std::optional<std::uint32_t> glEs;
};

inline Badging parseBadging(const std::string& text) {
  Badging b;
  std::vector<std::string> implied;
  std::istringstream in(text);
  std::string line;
  auto after = [&](std::string_view prefix) { return line.substr(prefix.size()); };
  while (std::getline(in, line)) {
    std::string trimmed =
        line.substr(line.find_first_not_of(' ') == std::string::npos ? line.size()
                                                                     : line.find_first_not_of(' '));
    line = trimmed;
    if (line.starts_with("package:")) {
      auto f = quotedFields(line);
      b.package = f["name"];
      b.versionCode = f["versionCode"];
      b.versionName = f["versionName"];
      if (f.contains("split")) b.split = f["split"];
    } else if (line.starts_with("sdkVersion:")) {
      b.sdkVersion = quotedValues(line).at(0);
    } else if (line.starts_with("targetSdkVersion:")) {
      b.targetSdkVersion = quotedValues(line).at(0);
    } else if (line.starts_with("application-label:")) {
      b.label = quotedValues(line).at(0);
    } else if (line.starts_with("application-icon-")) {
      int density = std::stoi(after("application-icon-"));
      b.icons[density] = quotedValues(line).at(0);
    } else if (line.starts_with("launchable-activity:")) {
      b.launchable.push_back(quotedFields(line)["name"]);
    } else if (line.starts_with("leanback-launchable-activity:")) {
      b.leanbackLaunchable.push_back(quotedFields(line)["name"]);
    } else if (line.starts_with("native-code:")) {
      b.nativeCode = quotedValues(line);
    } else if (line.starts_with("uses-feature:")) {
      b.features.push_back(quotedFields(line)["name"]);
    } else if (line.starts_with("uses-implied-feature:")) {
      implied.push_back(quotedFields(line)["name"]);
    } else if (line.starts_with("uses-gl-es:")) {
      b.glEs = static_cast<std::uint32_t>(std::stoul(quotedValues(line).at(0), nullptr, 16));
    }
  }
  // Features aapt adds on its own (faketouch for every app) are not the app's.
  std::erase_if(b.features, [&](const std::string& f) {
    return std::find(implied.begin(), implied.end(), f) != implied.end();
  });
  return b;
}

// `aapt dump xmltree` of a manifest as a tree: elements with their attributes as aapt
// prints them ("(type 0x12)0x0", "=\"text\" (Raw: ...)", "=@0x7f020000").
struct XmlNode {
  std::string name;
  std::map<std::string, std::string> attributes;  // "android:enabled" -> "(type 0x12)0x0"
  std::vector<std::unique_ptr<XmlNode>> children;
  XmlNode* parent = nullptr;
};

inline std::unique_ptr<XmlNode> parseXmlTree(const std::string& text) {
  auto root = std::make_unique<XmlNode>();
  std::vector<std::pair<std::size_t, XmlNode*>> open = {{0, root.get()}};
  std::istringstream in(text);
  std::string line;
  static const std::regex attribute(R"(^A: ([\w:]+)(?:\(0x[0-9a-f]+\))?=(.*)$)");
  while (std::getline(in, line)) {
    std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    std::string body = line.substr(indent);
    if (body.starts_with("E: ")) {
      while (open.size() > 1 && open.back().first >= indent) open.pop_back();
      auto node = std::make_unique<XmlNode>();
      node->name = body.substr(3, body.find(' ', 3) - 3);
      node->parent = open.back().second;
      XmlNode* raw = node.get();
      open.back().second->children.push_back(std::move(node));
      open.emplace_back(indent, raw);
    } else if (std::smatch m; body.starts_with("A: ") && std::regex_match(body, m, attribute)) {
      while (open.size() > 1 && open.back().first >= indent) open.pop_back();
      open.back().second->attributes[m[1]] = m[2];
    }
  }
  return root;
}

// The text of a string attribute as aapt prints it: ="text" (Raw: "text").
inline std::optional<std::string> xmlText(const XmlNode& node, const std::string& name) {
  auto it = node.attributes.find(name);
  if (it == node.attributes.end() || !it->second.starts_with('"')) return std::nullopt;
  return it->second.substr(1, it->second.find("\" (Raw") - 1);
}

// The value of a typed attribute, (type 0x12)0xffffffff.
inline std::optional<std::uint32_t> xmlNumber(const XmlNode& node, const std::string& name) {
  auto it = node.attributes.find(name);
  if (it == node.attributes.end() || !it->second.starts_with("(type ")) return std::nullopt;
  return static_cast<std::uint32_t>(
      std::stoul(it->second.substr(it->second.find(')') + 1), nullptr, 16));
}

// A reference attribute, =@0x7f020000.
inline std::optional<std::uint32_t> xmlReference(const XmlNode& node, const std::string& name) {
  auto it = node.attributes.find(name);
  if (it == node.attributes.end() || !it->second.starts_with('@')) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(it->second.substr(1), nullptr, 16));
}

inline void collect(XmlNode& node, const std::string& name, std::vector<XmlNode*>& out) {
  if (node.name == name) out.push_back(&node);
  for (auto& c : node.children) collect(*c, name, out);
}

inline std::vector<XmlNode*> elements(XmlNode& root, const std::string& name) {
  std::vector<XmlNode*> out;
  collect(root, name, out);
  return out;
}

// One configuration's value of a resource in `aapt dump --values resources`.
struct DumpedValue {
  std::string config;  // "xxhdpi-v4", "(default)"
  std::uint32_t type = 0;
  std::uint32_t data = 0;
  std::string text;  // the string it holds, for strings
};

inline std::vector<DumpedValue> dumpedValues(const std::string& dump, std::uint32_t id) {
  char idText[16];
  std::snprintf(idText, sizeof idText, "0x%08x", id);
  static const std::regex config(R"(^\s+config (\S+):$)");
  static const std::regex resource(
      R"(^\s+resource (0x[0-9a-f]{8}) \S+: t=(0x[0-9a-f]+) d=(0x[0-9a-f]+))");
  static const std::regex string(R"(^\s+\(string\d+\) \"(.*)\"$)");
  std::vector<DumpedValue> out;
  std::string current;
  bool wantString = false;
  std::istringstream in(dump);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, config)) {
      current = m[1];
    } else if (std::regex_search(line, m, resource) && m[1] == idText) {
      out.push_back({current, static_cast<std::uint32_t>(std::stoul(m[2], nullptr, 16)),
                     static_cast<std::uint32_t>(std::stoul(m[3], nullptr, 16)), ""});
      wantString = true;
      continue;
    } else if (wantString && std::regex_match(line, m, string)) {
      out.back().text = m[1];
    }
    wantString = false;
  }
  return out;
}

}  // namespace kestrova::testing
