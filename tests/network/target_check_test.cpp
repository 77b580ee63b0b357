/*
 * Table test of the target-check handler. ask builds a GET request for one query string, with a
 * loopback Host header, a background context and an empty body. It runs checkTarget with
 * validateTarget as the rule and returns the reply. Each row then fixes the status and JSON body
 * that query must produce.
 */
#include "network/target_check.hpp"

#include <gtest/gtest.h>

#include "support/io.hpp"

namespace kestrova::network {
namespace {

service::Reply ask(const std::string& target) {
  service::Request request("GET", target, {{"Host", "127.0.0.1:8765"}},
                           support::Context::background(),
                           std::make_shared<support::StringReader>(""));
  service::Reply reply;
  // The validator is passed in as an argument, so the reply reflects exactly what validateTarget
  // accepts or refuses, worded by checkTarget.
  checkTarget(request, reply, validateTarget);
  return reply;
}

// The page asks before it sends a file: the answer is the bridge's own rule, read from a
// query as a form writes it.
TEST(CheckTarget, AnswersWithTheRuleOfTheBridge) {
  struct Row {
    std::string query;
    int status;
    std::string body;
  };
  // The rows show the following. An empty port gives 5555. A '+' decodes to a space that is
  // trimmed, and %2B to a sign the port still accepts. Parameter order does not matter. A public
  // address and port 0 are refused with their own kinds. A missing host, a bad escape such as %zz
  // and a query of about 2000 extra bytes all come back as an invalid address.
  const Row rows[] = {
      {"/api/target?host=192.168.1.50&port=", 200, R"({"target":"192.168.1.50:5555"})"},
      {"/api/target?host=+10.0.0.7+&port=%2B8080", 200, R"({"target":"10.0.0.7:8080"})"},
      {"/api/target?port=5555&host=172.16.0.1", 200, R"({"target":"172.16.0.1:5555"})"},
      {"/api/target?host=8.8.8.8", 400,
       R"({"error":"enter a private local-network IPv4 address","kind":"invalid_address"})"},
      {"/api/target?host=192.168.1.50&port=0", 400,
       R"({"error":"port must be between 1 and 65535","kind":"invalid_port"})"},
      {"/api/target", 400, R"({"error":"enter a valid IPv4 address","kind":"invalid_address"})"},
      {"/api/target?host=%zz", 400,
       R"({"error":"enter a valid IPv4 address","kind":"invalid_address"})"},
      {"/api/target?host=192.168.1.50&x=" + std::string(2000, 'a'), 400,
       R"({"error":"enter a valid IPv4 address","kind":"invalid_address"})"},
  };
  for (const auto& row : rows) {
    auto reply = ask(row.query);
    EXPECT_EQ(reply.status, row.status) << row.query;
    // Every body, success or error, ends in one newline after the JSON.
    EXPECT_EQ(reply.body, row.body + "\n") << row.query;
  }
}

}  // namespace
}  // namespace kestrova::network
