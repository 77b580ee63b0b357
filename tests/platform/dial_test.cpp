#include "platform/dial.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestrova::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A listener of our own on loopback; the port is chosen by the system.
struct LoopbackListener {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
};

TEST(DialTCP4, ConnectsToAListener) {
  LoopbackListener listener;
  auto ctx = support::withDeadline(support::Context::background(), std::chrono::seconds(5));
  auto conn = dialTCP4(ctx, listener.address());
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  EXPECT_TRUE(conn->isOpen());
  tcp::socket peer(listener.io);
  listener.acceptor.accept(peer);
  EXPECT_TRUE(peer.is_open());

  // Closing our end is seen by the peer as the end of the stream.
  conn->close();
  EXPECT_FALSE(conn->isOpen());
  char byte;
  boost::system::error_code ec;
  peer.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(DialTCP4, RefusedPortFails) {
  std::string address;
  {
    LoopbackListener listener;
    address = listener.address();
  }  // nothing listens there any more
  auto conn = dialTCP4(support::Context::background(), address);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().text(), "dial tcp4 " + address + ": connect: connection refused");
}

TEST(DialTCP4, EndedContextFailsWithoutDialling) {
  LoopbackListener listener;
  auto cancelled = support::withCancel(support::Context::background());
  cancelled.cancel();
  auto conn = dialTCP4(cancelled, listener.address());
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().text(), "dial tcp4 " + listener.address() + ": operation was canceled");

  auto expired = support::withDeadline(support::Context::background(), std::chrono::seconds(0));
  conn = dialTCP4(expired, listener.address());
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().text(), "dial tcp4 " + listener.address() + ": i/o timeout");

  // Nothing reached the listener.
  listener.acceptor.non_blocking(true);
  tcp::socket peer(listener.io);
  boost::system::error_code ec;
  listener.acceptor.accept(peer, ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

TEST(DialTCP4, RefusesWhatIsNotAnIPv4AddressAndPort) {
  for (std::string_view bad : {"localhost:5555", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536",
                               "[::1]:5555", "127.0.0.1:+80"}) {
    auto conn = dialTCP4(support::Context::background(), bad);
    EXPECT_FALSE(conn.has_value()) << bad;
  }
}

}  // namespace
}  // namespace kestrova::platform
