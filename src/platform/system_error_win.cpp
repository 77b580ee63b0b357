#include <cstring>

#include "platform/system_error.hpp"

namespace kestrova::platform {

std::string errnoText(int err) {
  // The C runtime's text; on Windows only its own functions set errno.
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace kestrova::platform
