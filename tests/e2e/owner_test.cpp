// The bridge serves only the user who started it: a client of another user of the same
// computer, on the same loopback, is refused on every path before any handler runs, while
// the owner's own client gets today's answers.

#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.hpp"

namespace kestrova::e2e {
namespace {

constexpr char kOtherUser[] =
    "403 Forbidden: this Kestrova Desktop Bridge serves only the user who started it\n";

struct Answer {
  int status = 0;
  std::string body;
};

// curl in the bridge's namespace, as the given user (empty: as this test's own user, who
// started the bridge). The body, then the status on a line of its own.
Answer curlAs(const Netns& ns, const std::string& user, const std::string& args) {
  std::string as =
      user.empty() ? "" : "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups ";
  std::string out;
  ns.exec(as + "curl -s --max-time 10 -w \"\\n%{http_code}\" " + args, &out);
  Answer a;
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.status = std::atoi(out.c_str() + nl + 1);
  a.body = out.substr(0, nl);
  return a;
}

TEST(Owner, AnotherUsersClientIsRefusedOnEveryPathAndTheOwnerIsServed) {
  Netns ns;
  Sandbox box;
  Bridge bridge(ns, box);
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  const std::string token = bridge.token();
  ASSERT_EQ(token.size(), 64u);
  const std::string base = "http://127.0.0.1:8765";
  const std::string post = "-H \"Origin: " + base + "\" -H \"X-CSRF-Token: " + token +
                           "\" -H \"Content-Type: application/json\" --data \"{}\" " + base +
                           "/api/adb/shell";
  struct Case {
    std::string args;
    int ownerStatus;
  } cases[] = {
      {base + "/", 200},
      {base + "/health", 200},
      {base + "/api/status", 200},
      {base + "/bridge.js", 200},
      {base + "/?code=123456", 200},
      // [::1] is held too, with the same guard (and the same Host rule).
      {"-g -H \"Host: localhost:8765\" http://[::1]:8765/health", 200},
      {post, 400},  // the owner's shell request reaches the handler, which wants a host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto other = curlAs(ns, "65534", c.args);
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.body, kOtherUser);
    auto owner = curlAs(ns, "", c.args);
    EXPECT_EQ(owner.status, c.ownerStatus) << owner.body;
  }
  // Nothing the other user sent reached the status record or the slot.
  auto status = bridge.get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body,
            "{\"state\":\"disconnected\",\"message\":\"Ready to connect.\",\"operation\":\"none\","
            "\"step\":\"idle\"}\n");
}

// [::1]:8765 is the bridge's too, so nothing else answers a browser that tries it first
// for "localhost"; the Host rule is the same there. Without IPv6 the bridge starts as
// before and says nothing about it.
TEST(Owner, TheIPv6LoopbackIsHeldWhenThereIsOne) {
  for (bool ipv6 : {true, false}) {
    SCOPED_TRACE(ipv6 ? "with IPv6" : "without IPv6");
    Netns ns;
    if (!ipv6)
      ns.exec("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.lo.disable_ipv6=1");
    Sandbox box;
    Bridge bridge(ns, box);
    ASSERT_TRUE(bridge.waitReady()) << bridge.log();
    EXPECT_EQ(bridge.log().find("::1"), std::string::npos) << bridge.log();
    auto v4 = curlAs(ns, "", "http://127.0.0.1:8765/health");
    EXPECT_EQ(v4.status, 200);
    auto local = curlAs(ns, "", "-g -H \"Host: localhost:8765\" http://[::1]:8765/health");
    auto literal = curlAs(ns, "", "-g http://[::1]:8765/health");
    if (ipv6) {
      EXPECT_EQ(local.status, 200);
      EXPECT_EQ(local.body, "{\"adbAvailable\":true,\"adbEngine\":\"built-in\",\"ok\":true}\n");
      EXPECT_EQ(literal.status, 400) << "the Host rule takes no [::1]";
    } else {
      EXPECT_EQ(local.status, 0) << "nothing listens on [::1]";
    }
  }
}

}  // namespace
}  // namespace kestrova::e2e
