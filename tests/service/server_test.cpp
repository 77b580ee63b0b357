// kestrova-test-label: concurrency
#include "service/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "helpers/raw_http.hpp"

namespace kestrova::service {
namespace {

using namespace std::chrono_literals;
using testing::buildRequest;
using testing::RawConnection;

// Each test starts one Server through start on a free loopback port and talks to it over raw
// connections.
class ServerTest : public ::testing::Test {
 protected:
  void start(Handler h, ServerSettings s = {}) {
    // Port 0 lets the system choose a free port. The chosen port is read back before the listener
    // is moved into the serving thread.
    auto l = Listener::open({{127, 0, 0, 1}, 0});
    ASSERT_TRUE(l) << l.error().text();
    port = l->port();
    server = std::make_unique<Server>(std::move(h), s);
    // serve runs on its own thread until close ends it. Its result is dropped, because teardown
    // only needs it to return.
    serving =
        std::thread([this, l = std::move(*l)]() mutable { (void)server->serve(std::move(l)); });
  }
  // The order matters: close ends serve, the join waits for the serving thread, and stop then
  // waits for the handler threads. When a test has already joined the serving thread, the join is
  // skipped.
  void TearDown() override {
    if (server) {
      server->close();
      if (serving.joinable()) serving.join();
      server->stop();
    }
  }
  // Reads the whole body in reads of up to 70000 bytes and answers with the total byte count. If a
  // read fails, it answers 400 with the error text.
  static Handler echoLength() {
    return [](Request& req, Reply& reply) {
      std::size_t total = 0;
      char buf[70000];
      for (;;) {
        auto n = req.body().read(buf);
        if (!n) {
          reply.status = 400;
          reply.body = n.error().text();
          return;
        }
        if (*n == 0) break;
        total += *n;
      }
      reply.body = std::to_string(total);
    };
  }
  unsigned short port = 0;
  std::unique_ptr<Server> server;
  std::thread serving;
};

// A connection that sends only part of its header is closed without a reply once readHeaderTimeout
// passes. Meanwhile a full request on another connection is answered at once.
TEST_F(ServerTest, SlowHeaderIsCutWithoutReplyWhileOthersAreServed) {
  start(echoLength(), ServerSettings{.readHeaderTimeout = 300ms});
  auto slow = RawConnection::open(port);
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  auto ok = testing::request(port, buildRequest("GET", "/"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.closedWithin(3s));
  // With a 300 ms limit, the close must come within a second of this point, well inside the 3 s
  // the wait allows.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
}

// One header of 32768 plus 2000 bytes still passes, so there is some slack beyond 32 KiB. 32768
// plus 4096 plus 10 bytes gets 431, so the slack ends somewhere in between.
TEST_F(ServerTest, HeaderLimitWithGraceThen431) {
  start(echoLength());
  auto within = buildRequest("GET", "/", {{"X-Pad", std::string(32768 + 2000, 'a')}});
  auto r1 = testing::request(port, within);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  auto over = buildRequest("GET", "/", {{"X-Pad", std::string(32768 + 4096 + 10, 'a')}});
  auto r2 = testing::request(port, over);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 431);
}

TEST_F(ServerTest, KeepAliveAndHeadWithoutBody) {
  start([](Request&, Reply& r) { r.body = "hello"; });
  auto c = RawConnection::open(port);
  // The HEAD reply is read as one without a body. Content-Length still gives the 5 bytes a GET
  // would carry.
  ASSERT_TRUE(c.send(buildRequest("HEAD", "/")));
  auto head = c.readResponse(5s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "5");
  ASSERT_TRUE(c.send(buildRequest("GET", "/")));
  auto get = c.readResponse();
  ASSERT_TRUE(get);
  // Had the HEAD reply carried a body, "hello" would have been read as this status line.
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello");
}

// After one reply the connection sits idle and must be closed by the server within 2 s, with an
// idle limit of 300 ms.
TEST_F(ServerTest, IdleKeepAliveConnectionIsClosed) {
  start([](Request&, Reply&) {}, ServerSettings{.idleTimeout = 300ms});
  auto c = RawConnection::open(port);
  ASSERT_TRUE(c.send(buildRequest("GET", "/")));
  ASSERT_TRUE(c.readResponse());
  EXPECT_TRUE(c.closedWithin(2s));
}

// The first request declares 200000 bytes and expects 100 Continue. The body is sent only after
// the interim reply is read, so the server must send that reply before reading the body. The
// second request sends a chunked body of 3 plus 5 bytes, so the echoed total is 8.
TEST_F(ServerTest, BodyStreamsAfter100ContinueAndChunked) {
  start(echoLength());
  auto c = RawConnection::open(port);
  ASSERT_TRUE(c.send(
      "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 200000\r\n\r\n"));
  auto interim = c.readResponse(5s, true);
  ASSERT_TRUE(interim) << "the client waits for 100 Continue before it sends the body";
  ASSERT_TRUE(c.send(std::string(200000, 'x')));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "200000");

  auto chunked = testing::request(port,
                                  "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                  "chunked\r\n\r\n3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "8");
}

// Byte i of a test body, so a reader can tell each byte arrived intact and in order.
char bodyByte(std::size_t i) { return static_cast<char>('a' + (i * 7) % 26); }
// bodyByte steps through a to z by 7. Since 7 and 26 share no factor, the pattern repeats only
// every 26 bytes, and a shifted or dropped byte shows up as a mismatch.
std::string bodyBytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = bodyByte(i);
  return out;
}

TEST_F(ServerTest, CutOffBodyGivesEveryByteThatArrivedThenTheError) {
  // Reads in pieces of the size the request names, then reports what it got and how the
  // body ended.
  start([](Request& req, Reply& reply) {
    // X-Read-Size sets the size of each read. A missing header gives a zero-size buffer.
    std::vector<char> buf(std::stoul(req.header("X-Read-Size").value_or("0")));
    std::size_t total = 0;
    for (;;) {
      auto n = req.body().read(buf);
      if (!n) {
        reply.body = std::to_string(total) + " bytes, then " + n.error().text();
        return;
      }
      if (*n == 0) break;
      // Each byte is checked against its position in the whole body, so a byte lost between two
      // reads shows up as a mismatch.
      for (std::size_t i = 0; i < *n; ++i) {
        if (buf[i] != bodyByte(total + i)) {
          reply.body = "byte " + std::to_string(total + i) + " differs";
          return;
        }
      }
      total += *n;
    }
    reply.body = std::to_string(total) + " bytes, then the end";
  });
  // Every row except whole body sends fewer bytes than its framing declares, then closes the write
  // side, so the handler must see every sent byte before unexpected EOF. The chunked row opens a
  // chunk of hex 32000 (204800) bytes and sends 100 KiB into it.
  constexpr std::size_t KiB = 1024;
  struct Case {
    const char* name;
    std::string framing;   // the header line that declares the body
    std::string bodyHead;  // framing inside the body, before the bytes
    std::size_t sent;
    std::size_t readSize;
    std::string reply;
  } cases[] = {
      {"a few bytes", "Content-Length: 100", "", 3, 70000, "3 bytes, then unexpected EOF"},
      {"within the first read-ahead", "Content-Length: 1048576", "", 100 * KiB, 64 * KiB,
       "102400 bytes, then unexpected EOF"},
      {"past the first read-ahead", "Content-Length: 1048576", "", 300 * KiB, 64 * KiB,
       "307200 bytes, then unexpected EOF"},
      {"reader larger than the read-ahead", "Content-Length: 1048576", "", 100 * KiB, 512 * KiB,
       "102400 bytes, then unexpected EOF"},
      {"inside a chunk", "Transfer-Encoding: chunked", "32000\r\n", 100 * KiB, 64 * KiB,
       "102400 bytes, then unexpected EOF"},
      {"whole body", "Content-Length: 307200", "", 300 * KiB, 64 * KiB,
       "307200 bytes, then the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConnection::open(port);
    ASSERT_TRUE(
        conn.send("POST / HTTP/1.1\r\nHost: x\r\nX-Read-Size: " + std::to_string(c.readSize) +
                  "\r\n" + c.framing + "\r\n\r\n" + c.bodyHead + bodyBytes(c.sent)));
    // Half-closing the write side tells the server that no more body will come, while the reply
    // can still be read.
    conn.shutdownWrite();
    auto r = conn.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.reply);
  }
}

// Host is matched regardless of letter case. Any second Host line, whether or not its value
// matches, gives 400 without running the handler.
TEST_F(ServerTest, MoreThanOneHostLineIs400) {
  std::atomic<int> handled{0};
  start([&](Request&, Reply&) { ++handled; });
  struct Case {
    std::string hostLines;
    int status;
  } cases[] = {
      {"Host: 127.0.0.1:8765\r\n", 200},
      {"Host: 127.0.0.1:8765\r\nHost: evil.example:8765\r\n", 400},
      {"Host: 127.0.0.1:8765\r\nhost: 127.0.0.1:8765\r\n", 400},
      {"Host: 127.0.0.1:8765\r\nX-A: 1\r\nHOST: localhost:8765\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostLines);
    handled = 0;
    auto r = testing::request(port, "GET /health HTTP/1.1\r\n" + c.hostLines + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(handled, c.status == 200 ? 1 : 0) << "a refused request never reaches the handler";
  }
}

// The handler reads the body, signals, then waits up to 5 s on its context. The client closes its
// connection once the body has been read, and the wait must end with the context done rather than
// by timing out.
TEST_F(ServerTest, RequestContextEndsWhenClientLeaves) {
  auto bodyRead = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<bool>>();
  auto outcome = ended->get_future();
  start([bodyRead, ended](Request& req, Reply&) {
    // The client's departure is noticed once its body has been read, as with any server
    // that cannot tell a closed connection from a slow body before then.
    (void)support::readUpTo(req.body(), 100);
    bodyRead->set_value();
    ended->set_value(req.ctx().waitFor(5s));
  });
  {
    auto c = RawConnection::open(port);
    ASSERT_TRUE(c.send(buildRequest("POST", "/", {}, "{}")));
    ASSERT_EQ(bodyRead->get_future().wait_for(5s), std::future_status::ready);
  }
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(outcome.get()) << "the request context ended when the client left";
}

// The handler answers 409 without reading a 2 MiB body. The client still receives the status, and
// the reply says Connection: close.
TEST_F(ServerTest, UnreadBodyClosesAfterAReplyTheClientStillReceives) {
  start([](Request&, Reply& r) { r.status = 409; });
  auto c = RawConnection::open(port);
  ASSERT_TRUE(c.send(buildRequest("POST", "/", {}, std::string(2 << 20, 'z'))));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->header("Connection"), "close");
}

// Calls shutdown with a 300 ms deadline while one request is blocked. It fails with the deadline
// error, and the idle connection is closed meanwhile. Once close is called and the handler is
// released, the busy connection closes as well.
TEST_F(ServerTest, GracefulShutdownWaitsForActiveRequestThenDeadlineForcesClose) {
  // Shared, so the handler may outlive this test body's stack while it notices the release.
  auto release = std::make_shared<std::promise<void>>();
  auto entered = std::make_shared<std::promise<void>>();
  start([released = release->get_future().share(), entered](Request&, Reply& r) {
    entered->set_value();
    released.wait();
    r.body = "late";
  });
  auto idle = RawConnection::open(port);
  auto busy = RawConnection::open(port);
  ASSERT_TRUE(busy.send(buildRequest("GET", "/")));
  ASSERT_EQ(entered->get_future().wait_for(5s), std::future_status::ready);
  // A context that ends 300 ms from now, which shutdown takes as its limit.
  auto limit = support::withDeadline(support::Context::background(), 300ms);
  auto result = server->shutdown(limit);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "context deadline exceeded");
  EXPECT_TRUE(idle.closedWithin(1s));
  server->close();
  release->set_value();
  EXPECT_TRUE(busy.closedWithin(2s));
}

// With a 5 s limit, shutdown waits for the 200 ms handler and succeeds. The reply is still
// delivered, marked Connection: close.
TEST_F(ServerTest, ShutdownReturnsOnceActiveRequestsFinish) {
  auto entered = std::make_shared<std::promise<void>>();
  start([entered](Request&, Reply& r) {
    entered->set_value();
    std::this_thread::sleep_for(200ms);  // the request's own work, which shutdown waits for
    r.body = "done";
  });
  auto busy = RawConnection::open(port);
  ASSERT_TRUE(busy.send(buildRequest("GET", "/")));
  ASSERT_EQ(entered->get_future().wait_for(5s), std::future_status::ready);
  auto limit = support::withDeadline(support::Context::background(), 5s);
  EXPECT_TRUE(server->shutdown(limit));
  auto r = busy.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->header("Connection"), "close");
}

// A handler thread still unwinding when the program exits crashes it on the way out (seen
// under Wine); stop() returns only once every handler thread has ended.
TEST_F(ServerTest, StopWaitsForHandlerThreadsToEnd) {
  // Static, so the local struct's destructor can reach it without a capture.
  static std::atomic<bool> threadEnded{false};
  struct SlowExit {
    ~SlowExit() {
      std::this_thread::sleep_for(300ms);
      threadEnded = true;
    }
  };
  start([](Request&, Reply& r) {
    // A thread_local in the handler is destroyed only when its handler thread exits, so
    // threadEnded becomes true only once that thread has ended.
    thread_local SlowExit marker;
    (void)&marker;
    r.body = "ok";
  });
  auto c = RawConnection::open(port);
  ASSERT_TRUE(c.send(buildRequest("GET", "/")));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  // Same order as TearDown: close, join the serving thread, then stop.
  server->close();
  serving.join();
  server->stop();
  EXPECT_TRUE(threadEnded);
}

// A peer that is not the server's user, or whose owner the system cannot tell, is refused
// before its request is read: the handler never runs, whatever the request.
TEST_F(ServerTest, APeerOfAnotherUserGets403BeforeAnyHandler) {
  // Each case installs a peerIsOwner that returns a fixed answer: false, or a failure.
  std::atomic<int> handled{0};
  struct Case {
    const char* name;
    support::Result<bool> owner;
  } cases[] = {
      {"another user", false},
      {"an owner the system cannot tell", support::fail("no process holds the other end")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarts the server for each case, since start fixes the settings when it builds the server.
    if (server) TearDown();
    server.reset();
    start([&](Request&, Reply& r) { ++handled, r.body = "served"; },
          ServerSettings{.peerIsOwner = [owner = c.owner](long long) { return owner; }});
    for (auto request :
         {buildRequest("GET", "/"), buildRequest("GET", "/health"),
          buildRequest("POST", "/api/install/upload", {}, std::string(300000, 'x'))}) {
      auto r = testing::request(port, request);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 403);
      EXPECT_EQ(
          r->body,
          "403 Forbidden: this Kestrova Desktop Bridge serves only the user who started it\n");
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // The handler never ran for any of the six requests.
  EXPECT_EQ(handled, 0);
}

// Only a final "chunked" frames a body; any other final coding leaves its length unknown.
TEST_F(ServerTest, TransferEncodingMustEndInChunked) {
  start(echoLength());
  const std::string body = "3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    std::string lines;
    int status;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", 200},
      {"Transfer-Encoding: CHUNKED\r\n", 200},
      {"Transfer-Encoding: gzip, chunked\r\n", 200},
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: chunked, gzip\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    auto r = testing::request(port, "POST / HTTP/1.1\r\nHost: x\r\n" + c.lines + "\r\n" + body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // The echoed total is the 3 bytes of the single chunk.
    if (c.status == 200) EXPECT_EQ(r->body, "3");
  }
}

// The listener holds [::1] beside IPv4 on the same port; a request there is served like
// any other, its peer looked up in the IPv6 table.
TEST(Listener, HoldsIPv6LoopbackOnTheSamePort) {
  auto l = Listener::open({{127, 0, 0, 1}, 0}, true);
  ASSERT_TRUE(l) << l.error().text();
  if (!l->hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  unsigned short port = l->port();
  // The handler echoes the Host value, so each reply shows the request was parsed in full on
  // either address.
  Server server([](Request& req, Reply& r) { r.body = req.host(); });
  std::thread serving([&, l = std::move(*l)]() mutable { (void)server.serve(std::move(l)); });
  for (std::string address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    // The third argument picks IPv6 for the ::1 row.
    auto c = RawConnection::open(port, "", address == "::1");
    ASSERT_TRUE(c.send(buildRequest("GET", "/", {}, "", "localhost:8765")));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "localhost:8765");
  }
  server.close();
  serving.join();
  server.stop();
}

// A flood of idle connections beyond the limit: those over it get 503 at once, and once the
// flood goes the server serves again.
TEST_F(ServerTest, ConnectionsOverTheLimitGet503AndServingGoesOnOnceTheyClose) {
  // Eight idle connections fill maxConnections. Each further request gets 503 with the fixed
  // message instead of waiting.
  start([](Request&, Reply& r) { r.body = "served"; }, ServerSettings{.maxConnections = 8});
  std::vector<RawConnection> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(RawConnection::open(port));
  for (int i = 0; i < 3; ++i) {
    auto refused = testing::request(port, buildRequest("GET", "/health"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body,
              "503 Service Unavailable: too many connections are open to the Kestrova Desktop "
              "Bridge; close some and try again\n");
  }
  // Closing the idle connections frees their slots. The server may notice late, so the loop
  // retries up to 100 times with 20 ms pauses, about 2 s in all.
  idle.clear();
  std::optional<testing::RawResponse> served;
  for (int i = 0; i < 100; ++i) {
    served = testing::request(port, buildRequest("GET", "/health"));
    if (served && served->status == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "served");
}

// A request body of which nothing more comes ends with an error of kind stalled after the
// limit, bytes that came before it first; the client still gets the reply.
TEST_F(ServerTest, BodyThatStopsComingEndsAsStalledAfterTheLimit) {
  // The handler reports how many bytes it read and the kind name of the error that ended the body.
  start(
      [](Request& req, Reply& reply) {
        std::size_t total = 0;
        char buf[4096];
        for (;;) {
          auto n = req.body().read(buf);
          if (!n) {
            reply.body = std::to_string(total) + " bytes, then " +
                         std::string(support::errorKindName(n.error().kind()));
            return;
          }
          if (*n == 0) break;
          total += *n;
        }
        reply.body = std::to_string(total) + " bytes";
      },
      ServerSettings{.bodyStallTimeout = 300ms});
  // Both framings promise more than the 5000 bytes sent: 100000 by length, or a chunk of hex FFFF
  // (65535) bytes.
  for (std::string framing :
       {"Content-Length: 100000\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\nFFFF\r\n"}) {
    SCOPED_TRACE(framing);
    auto c = RawConnection::open(port);
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\n" + framing + std::string(5000, 'a')));
    auto r = c.readResponse(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "5000 bytes, then stalled");
    // The stall must not be reported before bodyStallTimeout has passed.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  }
}

// Binding a port another listener already holds fails with a bind error. On Windows only the bind:
// prefix of the message is checked.
TEST(Listener, SecondListenerOnThePortFails) {
  auto first = Listener::open({{127, 0, 0, 1}, 0});
  ASSERT_TRUE(first);
  auto second = Listener::open({{127, 0, 0, 1}, first->port()});
  ASSERT_FALSE(second);
#ifdef _WIN32
  EXPECT_TRUE(second.error().text().starts_with("bind: ")) << second.error().text();
#else
  EXPECT_EQ(second.error().text(), "bind: address already in use");
#endif
}

}  // namespace
}  // namespace kestrova::service
