#include "service/front.hpp"

#include <boost/json/object.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <vector>

#include "service/replies.hpp"
#include "support/text.hpp"

namespace kestrova::service {

// Generated from the files of web/ at build time: a file's bytes, empty for any other name.
std::string_view embeddedPageFile(std::string_view name);

namespace {

constexpr std::string_view kPort = "8765";
constexpr std::string_view kUnexpectedHost = "unexpected Host header";
constexpr std::string_view kCrossOrigin = "cross-origin request rejected";
constexpr std::string_view kInvalidToken = "invalid CSRF token";
constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kUIUnavailable = "UI unavailable";
constexpr std::string_view kPlaceholder = "{{.CSRF}}";
constexpr std::string_view kPageFile = "index.html";
// The page's style and script come only from the bridge's own files, never from text inside
// a document: markup that slips into the page through a message can neither run nor restyle.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

// The page's stylesheet and script, each at the one exact path the page links it from.
struct Asset {
  std::string_view path;
  std::string_view file;
  std::string_view contentType;
};
constexpr Asset kAssets[] = {
    {"/bridge.css", "bridge.css", "text/css; charset=utf-8"},
    {"/bridge.js", "bridge.js", "text/javascript; charset=utf-8"},
};

// host:port split by the usual rules: an IPv6 literal in brackets, exactly one colon
// otherwise, and a port always present.
bool splitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port) {
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 >= hostport.size() || hostport[close + 1] != ':') return false;
    host = hostport.substr(1, close - 1);
    port = hostport.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos) return false;
    return port.find_first_of("[]") == std::string_view::npos;
  }
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = hostport.substr(0, colon);
  port = hostport.substr(colon + 1);
  if (host.find(':') != std::string_view::npos) return false;  // too many colons
  return host.find_first_of("[]") == std::string_view::npos &&
         port.find_first_of("[]") == std::string_view::npos;
}

std::string attributeEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '+':
        out += "&#43;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void redirect(Reply& reply, const Request& request, const std::string& path) {
  std::string location = boost::urls::encode(path, boost::urls::pchars + '/');
  if (!request.rawQuery().empty()) location += "?" + request.rawQuery();
  reply.status = 301;
  reply.setHeader("Location", location);
  if (request.method() == "GET" || request.method() == "HEAD") {
    reply.setHeader("Content-Type", "text/html; charset=utf-8");
    reply.body = "<a href=\"" + attributeEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
}

// Answered like the page: any method the guard lets through gets the file, and the server
// leaves the body off for HEAD. no-cache because the page and its script must come from the
// same bridge: a copy kept from an older run must never meet a newer page.
void serveAsset(const Asset& asset, Reply& reply) {
  auto bytes = embeddedPageFile(asset.file);
  if (bytes.empty()) return plainError(reply, 500, kUIUnavailable);
  reply.setHeader("Content-Type", asset.contentType);
  reply.setHeader("Cache-Control", "no-cache");
  reply.status = 200;
  reply.body = std::string(bytes);
}

}  // namespace

bool validHost(std::string_view hostport) {
  std::string_view host, port;
  if (!splitHostPort(hostport, host, port)) return false;
  if (port != kPort) return false;
  return support::asciiLower(host) == "localhost" || host == "127.0.0.1";
}

bool validOrigin(const Request& request) {
  auto origin = request.header("Origin");
  if (!origin || origin->empty()) return true;
  return *origin == "http://" + request.host();
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    auto seg = path.substr(i, slash - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

support::Result<std::string> renderPage(std::string_view page, std::string_view csrf) {
  std::string out;
  out.reserve(page.size() + csrf.size());
  std::size_t pos = 0;
  for (;;) {
    auto open = page.find("{{", pos);
    if (open == std::string_view::npos) break;
    // The page is a template with exactly one kind of action; anything else is a
    // broken page, not something to pass through.
    if (page.substr(open, kPlaceholder.size()) != kPlaceholder) {
      return support::fail("template: index: unexpected action");
    }
    out.append(page.substr(pos, open - pos));
    out += attributeEscape(csrf);
    pos = open + kPlaceholder.size();
  }
  out.append(page.substr(pos));
  return out;
}

void index(app& bridge, Request& request, Reply& reply) {
  if (request.path() != "/") return plainError(reply, 404, kNotFound);
  auto page = embeddedPageFile(kPageFile);
  if (page.empty()) return plainError(reply, 500, kUIUnavailable);
  auto rendered = renderPage(page, bridge.csrf);
  if (!rendered) return plainError(reply, 500, kUIUnavailable);
  reply.setHeader("Content-Type", "text/html; charset=utf-8");
  // The page carries this run's token: no cache keeps it past the reply.
  reply.setHeader("Cache-Control", "no-store");
  reply.status = 200;
  reply.body = std::move(*rendered);
}

void getStatus(app& bridge, Request&, Reply& reply) { writeStatus(reply, 200, bridge); }

// The icon of the latest install's app, as its APK holds it; the page asks again for each
// app it shows.
void appIcon(app& bridge, Request&, Reply& reply) {
  auto current = bridge.currentStatus();
  if (!current.App || !current.App->icon) return plainError(reply, 404, kNotFound);
  reply.setHeader("Content-Type", current.App->icon->mediaType);
  reply.setHeader("Cache-Control", "no-store");
  reply.status = 200;
  reply.body = current.App->icon->bytes;
}

void health(app& bridge, Request&, Reply& reply) {
  boost::json::object o;
  o["adbAvailable"] = bridge.adbServes();
  o["adbEngine"] = bridge.adbEngine;
  o["ok"] = true;
  writeJSON(reply, 200, o);
}

Handler trackRequests(app& bridge, Handler next) {
  return [&bridge, next = std::move(next)](Request& request, Reply& reply) {
    support::WaitGroupGuard counted(bridge.reqWG);
    next(request, reply);
  };
}

Handler security(app& bridge, Handler next) {
  return [&bridge, next = std::move(next)](Request& request, Reply& reply) {
    if (!validHost(request.host())) return plainError(reply, 400, kUnexpectedHost);
    reply.setHeader("X-Content-Type-Options", "nosniff");
    reply.setHeader("X-Frame-Options", "DENY");
    reply.setHeader("Content-Security-Policy", kContentSecurityPolicy);
    // No window of another site keeps a handle on the page, and no other site may embed
    // any of the bridge's replies (a script or an image tag reading them cross-origin).
    reply.setHeader("Cross-Origin-Opener-Policy", "same-origin");
    reply.setHeader("Cross-Origin-Resource-Policy", "same-origin");
    if (request.method() != "GET" && request.method() != "HEAD") {
      if (!validOrigin(request)) return plainError(reply, 403, kCrossOrigin);
      auto token = request.header("X-CSRF-Token").value_or("");
      if (!constantTimeEquals(token, bridge.csrf)) {
        return plainError(reply, 403, kInvalidToken);
      }
    }
    next(request, reply);
  };
}

Handler routes(app& bridge, Endpoints endpoints) {
  auto mux = [&bridge, endpoints = std::move(endpoints)](Request& request, Reply& reply) {
    const std::string& path = request.path();
    std::string clean = cleanPath(path);
    if (clean != path) return redirect(reply, request, clean);
    auto call = [&](const Handler& h) {
      if (h) return h(request, reply);
      plainError(reply, 404, kNotFound);
    };
    if (path == "/health") return health(bridge, request, reply);
    if (path == "/api/status") return getStatus(bridge, request, reply);
    if (path == "/api/install/upload") return call(endpoints.installUpload);
    if (path == "/api/install/code") return call(endpoints.installCode);
    if (path == "/api/adb/shell") return call(endpoints.runShell);
    if (path == "/api/adb/scan") return call(endpoints.scanADB);
    if (path == "/api/target") return call(endpoints.checkTarget);
    if (path == "/api/adb/launch") return call(endpoints.launchApp);
    if (path == "/api/install/retry") return call(endpoints.retryUpload);
    if (path == "/api/app/icon") return appIcon(bridge, request, reply);
    for (const auto& asset : kAssets) {
      if (path == asset.path) return serveAsset(asset, reply);
    }
    index(bridge, request, reply);
  };
  return trackRequests(bridge, security(bridge, mux));
}

}  // namespace kestrova::service
