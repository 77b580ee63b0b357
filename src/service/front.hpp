#pragma once

#include <string>
#include <string_view>

#include "service/app.hpp"
#include "service/http.hpp"

namespace kestrova::service {

// The handlers bound to the API paths; each is called only for its exact path.
struct Endpoints {
  Handler installUpload;
  Handler installCode;
  Handler runShell;
  Handler scanADB;
  Handler checkTarget;
  Handler launchApp;
  Handler retryUpload;
};

// The request front as one handler: request tracking, then the guard, then the path
// multiplexer, then one handler.
Handler routes(app& bridge, Endpoints endpoints);

Handler trackRequests(app& bridge, Handler next);
Handler security(app& bridge, Handler next);
bool validHost(std::string_view host);
bool validOrigin(const Request& request);
// False when the lengths differ; equal lengths are compared in time independent of where
// the first difference lies.
bool constantTimeEquals(std::string_view a, std::string_view b);

// The canonical form of a path: no empty, "." or ".." segments; a trailing slash stays.
std::string cleanPath(std::string_view path);

void index(app& bridge, Request& request, Reply& reply);
void getStatus(app& bridge, Request& request, Reply& reply);
void health(app& bridge, Request& request, Reply& reply);

// Fills the page's one placeholder with the token, escaped for an HTML attribute value.
support::Result<std::string> renderPage(std::string_view page, std::string_view csrf);

}  // namespace kestrova::service
