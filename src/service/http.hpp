#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/context.hpp"
#include "support/headers.hpp"
#include "support/io.hpp"

namespace kestrova::service {

using support::Headers;

// What a handler sees of a request. The body is a stream read on demand (an
// "Expect: 100-continue" is answered at the first read); ctx ends when the client goes
// away or when handling is over.
class Request {
 public:
  Request(std::string method, std::string target, Headers headers, support::Context ctx,
          std::shared_ptr<support::Reader> body);

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  // The percent-decoded path, and the raw query (without "?").
  const std::string& path() const { return path_; }
  const std::string& rawQuery() const { return rawQuery_; }
  // Host header, or the host of an absolute request target.
  const std::string& host() const { return host_; }
  // First value of a header (names compare without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  const Headers& headers() const { return headers_; }
  const support::Context& ctx() const { return ctx_; }

  support::Reader& body() { return *body_; }
  // Replaces the body stream, e.g. with a capped view of it.
  void setBody(std::shared_ptr<support::Reader> body) { body_ = std::move(body); }
  std::shared_ptr<support::Reader> bodyPtr() const { return body_; }

  // The connection is closed after the reply (a body overran its cap).
  void closeAfterReply() { closeAfterReply_ = true; }
  bool wantsClose() const { return closeAfterReply_; }

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string rawQuery_;
  std::string host_;
  Headers headers_;
  support::Context ctx_;
  std::shared_ptr<support::Reader> body_;
  bool closeAfterReply_ = false;
};

// The reply a handler builds; the server writes it when the handler returns.
struct Reply {
  int status = 200;
  Headers headers;
  std::string body;

  void setHeader(std::string_view name, std::string_view value);
  void removeHeader(std::string_view name);
  std::optional<std::string> header(std::string_view name) const;
};

using Handler = std::function<void(Request&, Reply&)>;

// A body reader that fails every read once more than `cap` bytes would have been read,
// and marks the request's connection to be closed after the reply.
std::shared_ptr<support::Reader> capBody(Request& request, std::uint64_t cap);

inline constexpr std::string_view kBodyTooLarge = "the request body is too large";

}  // namespace kestrova::service
