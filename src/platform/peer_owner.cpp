/*
 * Finds the uid that owns one TCP connection by parsing the text of the kernel's /proc/net/tcp or
 * tcp6 table. tcpTableOwner walks the table line by line, fields splits each line on spaces and
 * tabs, parseEnd turns an address:port field into a TcpEnd, and hexNumber and decimalNumber check
 * and convert the numeric columns. All parsing works on views into the caller's text, so that text
 * must stay alive for the whole call.
 */
#include "platform/peer_owner.hpp"

#include <cstring>
#include <vector>

namespace kestrova::platform {

namespace {

std::optional<std::uint32_t> hexNumber(std::string_view text) {
  // Eight hex digits at most, so the value fits in 32 bits and the shifts cannot overflow; for
  // example "223D" gives 8765.
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

std::optional<std::uint32_t> decimalNumber(std::string_view text) {
  // Ten digits can go past 32 bits ("4294967296"), so the sum is kept in 64 bits and range-checked
  // at the end.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// "0100007F:223D": the address as the kernel prints it, each 32-bit word in the host's
// own byte order, then the port.
std::optional<TcpEnd> parseEnd(std::string_view text, bool v6) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = text.substr(0, colon);
  std::size_t words = v6 ? 4 : 1;
  if (address.size() != words * 8) return std::nullopt;
  TcpEnd end;
  end.v6 = v6;
  for (std::size_t i = 0; i < words; ++i) {
    auto word = hexNumber(address.substr(i * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(end.address.data() + i * 4, &*word, 4);
  }
  auto port = hexNumber(text.substr(colon + 1));
  // The port field is hex like the address and must fit in 16 bits.
  if (!port || *port > 0xFFFF) return std::nullopt;
  end.port = static_cast<std::uint16_t>(*port);
  return end;
}

// Any run of spaces or tabs separates fields, and leading or trailing blanks produce no empty
// fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<std::uint32_t> tcpTableOwner(std::string_view table, const TcpEnd& local,
                                           const TcpEnd& remote) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
  while (!table.empty()) {
    auto nl = table.find('\n');
    auto line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    auto f = fields(line);
    // Data rows begin with a slot number ending in ':' such as "0:"; the header's "sl" fails this
    // test, as does any row with fewer than ten fields.
    if (f.size() < 10 || f[0].empty() || f[0].back() != ':') continue;  // the title line
    // Both ends are parsed with local's family, so rows of the other family fail the
    // address-length check and never match.
    auto ours = parseEnd(f[1], local.v6);
    auto theirs = parseEnd(f[2], local.v6);
    if (!ours || !theirs || *ours != local || *theirs != remote) continue;
    // By the column layout above, field 7 is the uid and field 9 the inode.
    auto uid = decimalNumber(f[7]);
    auto inode = decimalNumber(f[9]);
    // A row with inode 0 is skipped, not returned, so a later row with the same address pair can
    // still match.
    if (!uid || !inode || *inode == 0) continue;
    return uid;
  }
  return std::nullopt;
}

}  // namespace kestrova::platform
