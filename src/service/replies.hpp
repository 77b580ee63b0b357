#pragma once

#include <boost/json/value.hpp>
#include <string_view>

#include "service/app.hpp"
#include "service/http.hpp"

namespace kestrova::service {

inline constexpr std::string_view kMethodNotAllowed = "method not allowed";
// The refusal of a shell command or scan while another device operation holds the slot.
inline constexpr std::string_view kAnotherADBOperation = "another ADB operation is running";

// JSON reply: Content-Type application/json, the status, one JSON text and a newline.
void writeJSON(Reply& reply, int status, const boost::json::value& value);
// {"error": text}
void writeError(Reply& reply, int status, std::string_view text);
// The status record as a JSON reply with the given status: {"state":…,"message":…}.
void writeStatus(Reply& reply, int status, const app& bridge);
// Plain-text error: text/plain; charset=utf-8, nosniff, the message and a newline.
void plainError(Reply& reply, std::string_view message, int status);

}  // namespace kestrova::service
