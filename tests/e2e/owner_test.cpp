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

}  // namespace
}  // namespace kestrova::e2e
