#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kestrova::support {

// An error is a user-facing text. Errors travel as values; a caller that adds context
// wraps the error with a prefix, so the innermost text always survives unchanged.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  static Error wrap(std::string_view prefix, const Error& inner) {
    return Error(std::string(prefix) + inner.text_);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(const Error& e) { return std::unexpected<Error>(e); }

}  // namespace kestrova::support
