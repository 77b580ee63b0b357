#include "platform/peer_owner.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <cstring>
#include <string>

namespace kestrova::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connection this process makes to itself: its other end belongs to our own user.
TEST(PeerOwner, OurOwnConnectionIsOurUser) {
  for (auto address : {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")}) {
    SCOPED_TRACE(address.to_string());
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc);
    boost::system::error_code ec;
    acceptor.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (!ec) acceptor.bind({address, 0}, ec);
    if (ec && address.is_v6()) continue;  // no IPv6 on this machine
    ASSERT_FALSE(ec) << ec.message();
    acceptor.listen();
    tcp::socket client(ioc);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    auto owner = peerIsOurUser(static_cast<long long>(accepted.native_handle()));
    ASSERT_TRUE(owner) << owner.error().text();
    EXPECT_TRUE(*owner);
  }
}

TcpEnd v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  TcpEnd end;
  end.address = {a, b, c, d};
  end.port = port;
  return end;
}

TcpEnd v6Loopback(std::uint16_t port) {
  TcpEnd end;
  end.v6 = true;
  end.address[15] = 1;
  end.port = port;
  return end;
}

// An address word as /proc/net/tcp prints it on this host: the 32-bit word in memory.
std::string word(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  std::uint8_t bytes[4] = {a, b, c, d};
  std::uint32_t v;
  std::memcpy(&v, bytes, 4);
  char out[9];
  std::snprintf(out, sizeof out, "%08X", v);
  return out;
}

// Lines of /proc/net/tcp as a little-endian host writes them (a big-endian one writes each
// address word the other way round), from a bridge on 127.0.0.1:8765 with clients of two
// users, one of them gone.
TEST(PeerOwner, ReadsTheOwnerFromTheKernelsTable) {
  if (word(127, 0, 0, 1) != "0100007F") GTEST_SKIP() << "the fixture is a little-endian host's";
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:223D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
      "0 41021 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:223D 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 41022 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:D431 0100007F:223D 01 00000000:00000000 00:00000000 00000000 65534        "
      "0 41023 1 0000000000000000 20 4 30 10 -1\n"
      "   3: 0100007F:D432 0100007F:223D 06 00000000:00000000 03:000016A8 00000000     0        "
      "0 0 3 0000000000000000\n"
      "   4: 0100007F:D433 0100007F:223D 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 41030 1 0000000000000000 20 4 30 10 -1\n"
      "   5: 0A00A8C0:D434 0100007F:223D 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 41031 1 0000000000000000 20 4 30 10 -1\n";
  const auto bridge = v4(127, 0, 0, 1, 8765);
  struct Case {
    const char* name;
    TcpEnd peer;
    std::optional<std::uint32_t> owner;
  } cases[] = {
      {"another user's client", v4(127, 0, 0, 1, 0xD431), 65534},
      {"the bridge's user's client", v4(127, 0, 0, 1, 0xD433), 1000},
      {"a socket in TIME_WAIT owned by no process", v4(127, 0, 0, 1, 0xD432), std::nullopt},
      {"no such connection", v4(127, 0, 0, 1, 0xD499), std::nullopt},
      {"the same port from another address", v4(127, 0, 0, 2, 0xD434), std::nullopt},
      {"another address's row", v4(192, 168, 0, 10, 0xD434), 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer's row: its own end first, the bridge's end second. The bridge's own row
    // of the same connection (line 1) must never answer for the peer.
    EXPECT_EQ(tcpTableOwner(table, c.peer, bridge), c.owner);
  }
  EXPECT_EQ(tcpTableOwner(table, bridge, v4(127, 0, 0, 1, 0xD431)), 1000u)
      << "the bridge's end of the same connection is the bridge's";
}

TEST(PeerOwner, ReadsIPv6Rows) {
  if (word(127, 0, 0, 1) != "0100007F") GTEST_SKIP() << "the fixture is a little-endian host's";
  const std::string table =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:223D 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000        0 51000 1 0000000000000000 100 0 0 "
      "10 0\n"
      "   1: 00000000000000000000000001000000:C350 00000000000000000000000001000000:223D 01 "
      "00000000:00000000 00:00000000 00000000 65534        0 51001 1 0000000000000000 20 4 30 "
      "10 -1\n";
  EXPECT_EQ(tcpTableOwner(table, v6Loopback(50000), v6Loopback(8765)), 65534u);
  EXPECT_EQ(tcpTableOwner(table, v6Loopback(50001), v6Loopback(8765)), std::nullopt);
  auto mapped = v6Loopback(50000);
  mapped.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  EXPECT_EQ(tcpTableOwner(table, mapped, v6Loopback(8765)), std::nullopt);
}

}  // namespace
}  // namespace kestrova::platform
