/*
 * Lists the system's network interfaces on POSIX in two passes: it first reads the kernel's name
 * and index list, sorted by index, to create one empty NetInterface per name. It then walks the
 * getifaddrs entries and folds each into the interface with the same base name. For IPv4 and IPv6
 * entries, addressOf copies out the address bytes, and prefixOf turns the netmask into a prefix
 * length when the mask is a clean run of leading ones. An interface with no addresses still
 * appears, and addressError is never set here.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "platform/interfaces.hpp"
#include "platform/system_error.hpp"

namespace kestrova::platform {
namespace {

// The prefix length of a mask, or none when the mask is not leading ones then zeros.
std::optional<int> prefixOf(const std::uint8_t* mask, std::size_t size) {
  int ones = 0;
  std::size_t i = 0;
  for (; i < size && mask[i] == 0xFF; ++i) ones += 8;
  if (i < size) {
    std::uint8_t b = mask[i];
    while (b & 0x80) {
      ++ones;
      b = static_cast<std::uint8_t>(b << 1);
    }
    // A one bit after a zero bit leaves b nonzero; for 0xF4, four shifts leave 0x40, so the mask
    // is rejected.
    if (b != 0) return std::nullopt;
    for (++i; i < size; ++i) {
      if (mask[i] != 0) return std::nullopt;
    }
  }
  // An all-zero mask gives 0, and an all-0xFF mask gives 8 times size (32 or 128).
  return ones;
}

std::optional<InterfaceAddress> addressOf(const ifaddrs& entry) {
  // Some entries carry no address at all; they add nothing but are not an error.
  if (entry.ifa_addr == nullptr) return std::nullopt;
  InterfaceAddress out;
  const std::uint8_t* mask = nullptr;
  std::size_t size = 0;
  if (entry.ifa_addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(entry.ifa_addr);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&a->sin_addr);
    out.bytes.assign(p, p + 4);
    if (entry.ifa_netmask != nullptr) {
      mask = reinterpret_cast<const std::uint8_t*>(
          &reinterpret_cast<const sockaddr_in*>(entry.ifa_netmask)->sin_addr);
      size = 4;
    }
  } else if (entry.ifa_addr->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&a->sin6_addr);
    out.bytes.assign(p, p + 16);
    if (entry.ifa_netmask != nullptr) {
      mask = reinterpret_cast<const std::uint8_t*>(
          &reinterpret_cast<const sockaddr_in6*>(entry.ifa_netmask)->sin6_addr);
      size = 16;
    }
  } else {
    return std::nullopt;  // link-layer entries carry no IP address
  }
  // With no netmask, or one that prefixOf rejects, prefixLength stays empty.
  if (mask != nullptr) out.prefixLength = prefixOf(mask, size);
  return out;
}

// IPv4 addresses with a label ("eth0:1") belong to the interface before the colon.
std::string linkName(const char* name) {
  std::string n(name);
  if (auto colon = n.find(':'); colon != std::string::npos) n.resize(colon);
  return n;
}

}  // namespace

support::Result<std::vector<NetInterface>> listInterfaces() {
  // The unique_ptr frees the index array on every return path below.
  std::unique_ptr<struct if_nameindex, decltype(&if_freenameindex)> names(::if_nameindex(),
                                                                          &if_freenameindex);
  if (!names) return support::fail("if_nameindex: " + errnoText(errno));
  std::vector<std::pair<unsigned, std::string>> order;
  // The array ends with an entry whose index is 0 and whose name is null.
  for (auto* n = names.get(); n->if_index != 0 && n->if_name != nullptr; ++n) {
    order.emplace_back(n->if_index, n->if_name);
  }
  // Pairs sort by index first, which gives the index order the header promises.
  std::sort(order.begin(), order.end());

  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return support::fail("getifaddrs: " + errnoText(errno));
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);

  std::vector<NetInterface> out;
  std::map<std::string, std::size_t> byName;
  // Every listed name gets an entry before any address is read, so interfaces without addresses
  // still appear.
  for (auto& [index, name] : order) {
    byName.emplace(name, out.size());
    NetInterface iface;
    iface.name = name;
    out.push_back(std::move(iface));
  }
  // getifaddrs gives one entry per address, plus link-layer entries, for each interface.
  for (const ifaddrs* e = list.get(); e != nullptr; e = e->ifa_next) {
    if (e->ifa_name == nullptr) continue;
    auto it = byName.find(linkName(e->ifa_name));
    if (it == byName.end()) continue;  // appeared after the index list was read
    NetInterface& iface = out[it->second];
    // Each entry of an interface overwrites these flags, so the last one seen wins.
    iface.up = (e->ifa_flags & IFF_UP) != 0;
    iface.loopback = (e->ifa_flags & IFF_LOOPBACK) != 0;
    if (auto a = addressOf(*e)) iface.addresses.push_back(std::move(*a));
  }
  return out;
}

}  // namespace kestrova::platform
