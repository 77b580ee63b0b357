#include "service/replies.hpp"

#include <boost/json/object.hpp>

#include "support/json.hpp"

namespace kestrova::service {

void writeJSON(Reply& reply, int status, const boost::json::value& value) {
  reply.setHeader("Content-Type", "application/json");
  reply.status = status;
  reply.body = support::encodeJSON(value);
  reply.body += '\n';
}

void writeError(Reply& reply, int status, const support::Error& error) {
  boost::json::object o;
  o["error"] = error.text();
  o["kind"] = support::errorKindName(error.kind());
  writeJSON(reply, status, o);
}

void writeStatus(Reply& reply, int status, const app& bridge) {
  auto current = bridge.currentStatus();
  boost::json::object o;
  o["state"] = current.State;
  o["message"] = current.Message;
  o["operation"] = operationName(current.Op);
  o["step"] = stepName(current.CurrentStep);
  if (current.Progress) {
    boost::json::object progress;
    progress["done"] = current.Progress->done;
    progress["total"] = current.Progress->total;
    if (current.Progress->received) progress["received"] = *current.Progress->received;
    o["progress"] = std::move(progress);
  }
  if (current.Kind) o["kind"] = support::errorKindName(*current.Kind);
  if (current.Detail) o["detail"] = *current.Detail;
  writeJSON(reply, status, o);
}

void plainError(Reply& reply, int status, std::string_view message) {
  reply.removeHeader("Content-Length");
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.setHeader("X-Content-Type-Options", "nosniff");
  reply.status = status;
  reply.body = std::string(message) + "\n";
}

}  // namespace kestrova::service
