#include "network/target_check.hpp"

#include <boost/json/object.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_encoded_view.hpp>
#include <boost/url/parse_query.hpp>

#include "service/replies.hpp"

namespace kestrova::network {
namespace {

// A query is at most this long: two form values of the page, with room to spare.
constexpr std::size_t kMaxQuery = 1024;

}  // namespace

void checkTarget(service::Request& request, service::Reply& reply,
                 const TargetValidator& validateTarget) {
  std::string host, port;
  if (request.rawQuery().size() <= kMaxQuery) {
    // A form's encoding, as the page's URLSearchParams writes it: "+" is a space.
    if (auto parsed = boost::urls::parse_query(request.rawQuery())) {
      boost::urls::encoding_opts form;
      form.space_as_plus = true;
      for (auto p : *parsed) {
        std::string key = p.key.decode(form);
        if (key == "host") host = p.value.decode(form);
        if (key == "port") port = p.value.decode(form);
      }
    }
  }
  auto target = validateTarget(host, port);
  if (!target) return service::writeError(reply, 400, target.error());
  boost::json::object o;
  o["target"] = target->text();
  service::writeJSON(reply, 200, o);
}

}  // namespace kestrova::network
