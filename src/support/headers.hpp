#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::support {

// Header lines in the order they came, names as received: a request's, a reply's, a
// multipart part's. Names compare without regard to ASCII case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first line named name.
std::optional<std::string> headerValue(const Headers& headers, std::string_view name);

}  // namespace kestrova::support
