#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string_view>

#include "network/address.hpp"
#include "service/app.hpp"
#include "service/http.hpp"
#include "support/error.hpp"

namespace kestrova::service {

inline constexpr std::string_view kMethodNotAllowed = "method not allowed";
// The refusal of a shell command or scan while another device operation holds the slot.
inline constexpr std::string_view kAnotherADBOperation = "another ADB operation is running";
inline support::Error anotherADBOperation() {
  return support::Error(std::string(kAnotherADBOperation), support::ErrorKind::busy);
}

// JSON reply: Content-Type application/json, the status, one JSON text and a newline.
void writeJSON(Reply& reply, int status, const boost::json::value& value);
// {"error": text, "kind": the error's kind}
void writeError(Reply& reply, int status, const support::Error& error);
// The status record as a JSON reply with the given status: {"state":…,"message":…}.
void writeStatus(Reply& reply, int status, const app& bridge);
// Plain-text error: text/plain; charset=utf-8, nosniff, the message and a newline.
void plainError(Reply& reply, int status, std::string_view message);

// Reads a POST body that names a TV and nothing else ({"host", "port"}) and gives its
// address; anything else gets its reply here (405, or 400 with the reason) and nothing.
std::optional<network::Target> readTargetRequest(Request& request, Reply& reply,
                                                 const network::TargetValidator& validateTarget);

}  // namespace kestrova::service
