// kestrova-test-label: concurrency
#include "platform/dial.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>
#include <vector>

namespace kestrova::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A listener of our own on loopback; the port is chosen by the system.
struct LoopbackListener {
  asio::io_context io;
  // io is declared first so it exists before the acceptor built on it; port 0 lets the system pick
  // a free port.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  support::IPv4Endpoint address() const {
    return {{127, 0, 0, 1}, acceptor.local_endpoint().port()};
  }
};

TEST(DialTCP4, ConnectsToAListener) {
  LoopbackListener listener;
  // The five-second deadline bounds the dial in case the connect hangs.
  auto ctx = support::withDeadline(support::Context::background(), std::chrono::seconds(5));
  auto conn = dialTCP4(ctx, listener.address());
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  EXPECT_TRUE(conn->isOpen());
  // The connect completes into the listen queue before any accept, which is why the dial above
  // already succeeded.
  tcp::socket peer(listener.io);
  listener.acceptor.accept(peer);
  EXPECT_TRUE(peer.is_open());

  // Closing our end is seen by the peer as the end of the stream.
  conn->close();
  EXPECT_FALSE(conn->isOpen());
  char byte;
  boost::system::error_code ec;
  // After our close, a read on the peer ends with eof instead of data.
  peer.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(DialTCP4, RefusedPortFails) {
  support::IPv4Endpoint address;
  {
    LoopbackListener listener;
    address = listener.address();
  }  // nothing listens there any more
  auto conn = dialTCP4(support::Context::background(), address);
  ASSERT_FALSE(conn.has_value());
#ifdef _WIN32
  // On Windows only the prefix is fixed, since the system's own wording follows "connectex: ".
  EXPECT_TRUE(conn.error().text().starts_with("dial tcp4 " + address.text() + ": connectex: "))
      << conn.error().text();
#else
  EXPECT_EQ(conn.error().text(), "dial tcp4 " + address.text() + ": connect: connection refused");
#endif
}

// A listener whose queue is full drops further handshakes, so a dial to it waits: the
// context's end must end that wait at once.
TEST(DialTCP4, WaitingDialEndsWithItsContext) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v4());
  acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  // A backlog of 1 makes the queue fill after very few unaccepted connections.
  acceptor.listen(1);
  support::IPv4Endpoint address{{127, 0, 0, 1}, acceptor.local_endpoint().port()};
  std::vector<TcpConnection> filling;
  // Each filler dial gets 200 ms; the first one that fails shows the queue is full, and the kept
  // connections hold it full since none is ever accepted.
  for (int i = 0; i < 8; ++i) {
    auto quick =
        support::withDeadline(support::Context::background(), std::chrono::milliseconds(200));
    auto c = dialTCP4(quick, address);
    if (!c) break;
    filling.push_back(std::move(*c));
  }
  // If all eight dials went through, the later dials would connect instead of waiting, and the
  // test could show nothing.
  ASSERT_LT(filling.size(), 8u) << "the listener's queue never filled";

  auto start = support::Clock::now();
  auto deadline =
      support::withDeadline(support::Context::background(), std::chrono::milliseconds(300));
  auto conn = dialTCP4(deadline, address);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().text(), "dial tcp4 " + address.text() + ": i/o timeout");
  EXPECT_TRUE(conn.error().is(support::ErrorKind::deadlineExceeded));
  // Two seconds is far above the 300 ms deadline but far below an unbounded system connect
  // timeout.
  EXPECT_LT(support::Clock::now() - start, std::chrono::seconds(2));

  auto cancel = support::withCancel(support::Context::background());
  // The cancel comes from another thread while dialTCP4 is blocked, so the wait must react to an
  // outside cancel.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  start = support::Clock::now();
  conn = dialTCP4(cancel, address);
  // Joined before the asserts so the thread never outlives cancel if an assertion returns early.
  canceller.join();
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().text(), "dial tcp4 " + address.text() + ": operation was canceled");
  EXPECT_TRUE(conn.error().is(support::ErrorKind::canceled));
  EXPECT_LT(support::Clock::now() - start, std::chrono::seconds(2));
}

TEST(DialTCP4, EndedContextFailsWithoutDialling) {
  LoopbackListener listener;
  auto cancelled = support::withCancel(support::Context::background());
  cancelled.cancel();
  auto conn = dialTCP4(cancelled, listener.address());
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().text(),
            "dial tcp4 " + listener.address().text() + ": operation was canceled");

  // A zero deadline has already passed when the dial starts.
  auto expired = support::withDeadline(support::Context::background(), std::chrono::seconds(0));
  conn = dialTCP4(expired, listener.address());
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().text(), "dial tcp4 " + listener.address().text() + ": i/o timeout");

  // Nothing reached the listener.
  listener.acceptor.non_blocking(true);
  tcp::socket peer(listener.io);
  boost::system::error_code ec;
  listener.acceptor.accept(peer, ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

}  // namespace
}  // namespace kestrova::platform
