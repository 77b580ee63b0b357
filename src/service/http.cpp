#include "service/http.hpp"

#include <boost/url/parse.hpp>

#include "support/text.hpp"

namespace kestrova::service {
namespace {

// A reader that refuses to go past a byte cap. Once it has refused, every later read
// fails the same way; the connection must not be reused after such a request.
class CappedReader : public support::Reader {
 public:
  CappedReader(std::shared_ptr<support::Reader> inner, std::uint64_t cap, Request& request)
      : inner_(std::move(inner)), remaining_(cap), request_(request) {}

  support::Result<std::size_t> read(std::span<char> buf) override {
    if (failed_) return support::fail(std::string(kBodyTooLarge), support::ErrorKind::tooLarge);
    if (buf.empty()) return 0;
    // Ask for one byte more than allowed so an overrun is seen, as a body cap must.
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_ + 1));
    auto n = inner_->read(buf.first(want));
    if (!n) return n;
    if (*n > remaining_) {
      failed_ = true;
      request_.closeAfterReply();
      return support::fail(std::string(kBodyTooLarge), support::ErrorKind::tooLarge);
    }
    remaining_ -= *n;
    return n;
  }

 private:
  std::shared_ptr<support::Reader> inner_;
  std::uint64_t remaining_;
  Request& request_;
  bool failed_ = false;
};

}  // namespace

Request::Request(std::string method, std::string target, Headers headers, support::Context ctx,
                 std::shared_ptr<support::Reader> body)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      ctx_(std::move(ctx)),
      body_(std::move(body)) {
  if (auto h = header("Host")) host_ = *h;
  if (target_.starts_with("/")) {
    auto u = boost::urls::parse_origin_form(target_);
    if (u) {
      path_ = u->path();
      rawQuery_ = u->encoded_query();
    } else {
      auto q = target_.find('?');
      path_ = target_.substr(0, q);
      if (q != std::string::npos) rawQuery_ = target_.substr(q + 1);
    }
  } else if (auto u = boost::urls::parse_absolute_uri(target_)) {
    // An absolute request target names the host itself, and then it wins.
    host_ = u->encoded_host_and_port();
    path_ = u->path();
    rawQuery_ = u->encoded_query();
  } else {
    path_ = target_;
  }
}

std::optional<std::string> Request::header(std::string_view name) const {
  return support::headerValue(headers_, name);
}

void Reply::setHeader(std::string_view name, std::string_view value) {
  removeHeader(name);
  headers.emplace_back(std::string(name), std::string(value));
}

void Reply::removeHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return support::equalFold(h.first, name); });
}

std::optional<std::string> Reply::header(std::string_view name) const {
  return support::headerValue(headers, name);
}

std::shared_ptr<support::Reader> capBody(Request& request, std::uint64_t cap) {
  auto capped = std::make_shared<CappedReader>(request.bodyPtr(), cap, request);
  request.setBody(capped);
  return capped;
}

}  // namespace kestrova::service
