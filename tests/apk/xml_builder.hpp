#pragma once

// Writes Android's compiled XML from a list of elements, the way aapt lays it out: a
// string pool (UTF-8 or UTF-16) whose first strings are the attribute names of the
// resource map, the map itself, a namespace, then the element chunks. Tests use it for
// manifests aapt cannot make (attributes newer than Debian's framework, names without
// resource ids) and as a base to damage.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::testing {

inline constexpr std::string_view kAndroidUri = "http://schemas.android.com/apk/res/android";

struct XmlAttr {
  std::string name;
  std::uint32_t resourceId = 0;  // 0: the resource map gives it none
  std::uint8_t type = 0x03;      // a string
  std::uint32_t data = 0;
  std::string text;  // a string's value
  std::string ns = std::string(kAndroidUri);
};

inline XmlAttr xmlString(std::string name, std::uint32_t id, std::string value) {
  return {std::move(name), id, 0x03, 0, std::move(value)};
}
inline XmlAttr xmlInt(std::string name, std::uint32_t id, std::int32_t value) {
  return {std::move(name), id, 0x10, static_cast<std::uint32_t>(value), ""};
}
inline XmlAttr xmlBool(std::string name, std::uint32_t id, bool value) {
  return {std::move(name), id, 0x12, value ? 0xffffffffu : 0u, ""};
}
inline XmlAttr xmlRef(std::string name, std::uint32_t id, std::uint32_t resource) {
  return {std::move(name), id, 0x01, resource, ""};
}
// An attribute without a namespace (package, split).
inline XmlAttr xmlPlain(std::string name, std::string value) {
  XmlAttr a{std::move(name), 0, 0x03, 0, std::move(value)};
  a.ns.clear();
  return a;
}

class XmlBuilder {
 public:
  XmlBuilder& start(std::string name, std::vector<XmlAttr> attrs = {}) {
    events_.push_back({true, std::move(name), std::move(attrs)});
    return *this;
  }
  XmlBuilder& end() {
    events_.push_back({false, {}, {}});
    return *this;
  }

  std::string build(bool utf8) const {
    // Strings: the resource-mapped attribute names first, then everything else.
    std::vector<std::pair<std::string, std::uint32_t>> mapped;
    for (const auto& e : events_) {
      for (const auto& a : e.attrs) {
        std::pair<std::string, std::uint32_t> key{a.name, a.resourceId};
        if (a.resourceId != 0 && std::find(mapped.begin(), mapped.end(), key) == mapped.end()) {
          mapped.push_back(key);
        }
      }
    }
    std::vector<std::string> strings;
    for (const auto& m : mapped) strings.push_back(m.first);
    std::map<std::string, std::uint32_t> other;
    auto index = [&](const std::string& s) -> std::uint32_t {
      auto it = other.find(s);
      if (it != other.end()) return it->second;
      strings.push_back(s);
      return other[s] = static_cast<std::uint32_t>(strings.size() - 1);
    };
    auto attrName = [&](const XmlAttr& a) -> std::uint32_t {
      if (a.resourceId != 0) {
        auto it = std::find(mapped.begin(), mapped.end(), std::make_pair(a.name, a.resourceId));
        return static_cast<std::uint32_t>(it - mapped.begin());
      }
      return index(a.name);
    };

    std::string nodes;
    std::uint32_t uri = index(std::string(kAndroidUri)), prefix = index("android");
    nodes += chunk(0x0100, 16, u32(1) + u32(0xffffffff), u32(prefix) + u32(uri));
    std::vector<std::uint32_t> open;
    for (const auto& e : events_) {
      if (e.start) {
        std::uint32_t name = index(e.name);
        open.push_back(name);
        std::string ext = u32(0xffffffff) + u32(name) + u16(20) + u16(20) +
                          u16(static_cast<std::uint16_t>(e.attrs.size())) + u16(0) + u16(0) +
                          u16(0);
        for (const auto& a : e.attrs) {
          std::uint32_t ns = a.ns.empty() ? 0xffffffff : index(a.ns);
          std::uint32_t n = attrName(a);
          std::uint32_t raw = a.type == 0x03 ? index(a.text) : 0xffffffff;
          std::uint32_t data = a.type == 0x03 ? raw : a.data;
          ext += u32(ns) + u32(n) + u32(raw) + u16(8) + std::string(1, '\0') +
                 std::string(1, static_cast<char>(a.type)) + u32(data);
        }
        nodes += chunk(0x0102, 16, u32(1) + u32(0xffffffff), ext);
      } else {
        std::uint32_t name = open.empty() ? 0 : open.back();
        if (!open.empty()) open.pop_back();
        nodes += chunk(0x0103, 16, u32(1) + u32(0xffffffff), u32(0xffffffff) + u32(name));
      }
    }
    nodes += chunk(0x0101, 16, u32(1) + u32(0xffffffff), u32(prefix) + u32(uri));

    std::string pool = stringPool(strings, utf8);
    std::string map;
    for (const auto& m : mapped) map += u32(m.second);
    std::string body =
        (poolLast_ ? "" : pool) + chunk(0x0180, 8, "", map) + nodes + (poolLast_ ? pool : "");
    return chunk(0x0003, 8, "", body);
  }

  // Puts the string pool after the elements, where no reader can use it in time.
  XmlBuilder& poolLast() {
    poolLast_ = true;
    return *this;
  }

  static std::string u16(std::uint16_t v) {
    return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
  }
  static std::string u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v & 0xffff)) + u16(static_cast<std::uint16_t>(v >> 16));
  }

  // A chunk: type, header size, size, the rest of its header, then its body.
  static std::string chunk(std::uint16_t type, std::uint16_t headerSize,
                           const std::string& headerRest, const std::string& body) {
    return u16(type) + u16(headerSize) +
           u32(static_cast<std::uint32_t>(8 + headerRest.size() + body.size())) + headerRest + body;
  }

  static std::string stringPool(const std::vector<std::string>& strings, bool utf8) {
    std::string offsets, data;
    for (const auto& s : strings) {
      offsets += u32(static_cast<std::uint32_t>(data.size()));
      if (utf8) {
        std::u16string wide = toUtf16(s);
        data += lengthUtf8(wide.size()) + lengthUtf8(s.size()) + s + std::string(1, '\0');
      } else {
        std::u16string wide = toUtf16(s);
        if (wide.size() >= 0x8000) {
          data += u16(static_cast<std::uint16_t>(0x8000 | (wide.size() >> 16))) +
                  u16(static_cast<std::uint16_t>(wide.size() & 0xffff));
        } else {
          data += u16(static_cast<std::uint16_t>(wide.size()));
        }
        for (char16_t c : wide) data += u16(static_cast<std::uint16_t>(c));
        data += u16(0);
      }
    }
    while (data.size() % 4) data += '\0';
    std::uint32_t count = static_cast<std::uint32_t>(strings.size());
    std::string headerRest =
        u32(count) + u32(0) + u32(utf8 ? 0x100 : 0) + u32(28 + 4 * count) + u32(0);
    return chunk(0x0001, 28, headerRest, offsets + data);
  }

 private:
  struct Event {
    bool start;
    std::string name;
    std::vector<XmlAttr> attrs;
  };

  static std::string lengthUtf8(std::size_t n) {
    if (n < 0x80) return std::string(1, static_cast<char>(n));
    return {static_cast<char>(0x80 | (n >> 8)), static_cast<char>(n & 0xff)};
  }

  static std::u16string toUtf16(const std::string& s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
      auto b = static_cast<unsigned char>(s[i]);
      std::uint32_t c;
      std::size_t n;
      if (b < 0x80) {
        c = b, n = 1;
      } else if (b < 0xe0) {
        c = b & 0x1f, n = 2;
      } else if (b < 0xf0) {
        c = b & 0x0f, n = 3;
      } else {
        c = b & 0x07, n = 4;
      }
      for (std::size_t k = 1; k < n; ++k)
        c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
      i += n;
      if (c >= 0x10000) {
        out += static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10));
        out += static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff));
      } else {
        out += static_cast<char16_t>(c);
      }
    }
    return out;
  }

  std::vector<Event> events_;
  bool poolLast_ = false;
};

}  // namespace kestrova::testing
