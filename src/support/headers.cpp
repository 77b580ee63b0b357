/*
 * Finds a header's value by name regardless of case, taking the first match in received order.
 */
#include "support/headers.hpp"

#include "support/text.hpp"

namespace kestrova::support {

std::optional<std::string> headerValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

}  // namespace kestrova::support
