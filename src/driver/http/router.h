// The request router of the driver's HTTP server: path templates with
// variables, exact and prefix routes tried in registration order, and the
// clean form of request paths.
//
// A template is literal text with variables in braces: "{name}" matches one
// path segment (no "/"), "{name:regex}" matches the regular expression (RE2
// syntax). A template that does not begin with "/", has unbalanced braces, a
// variable without a name or pattern, a repeated name or a pattern that does
// not compile is invalid: the route is kept but never matches. An exact route
// matches the whole path; a prefix route matches every path that begins with
// a match of the template.
//
// Routes are added before serving starts and only read afterwards: `Handle`
// requires external synchronisation, `Find` is safe from many threads at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace re2 {
class RE2;
}

namespace vantor::driver {

class HttpHandler;
class ResponseWriter;
struct HttpRequest;
class WorkPool;
enum class Dispatched;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds a route. Returns why the template is invalid (the route is added all
  // the same and never matches); callers may ignore it.
  common::Error Handle(std::string tmpl, bool prefix, std::shared_ptr<HttpHandler> handler);

  struct Match {
    std::shared_ptr<HttpHandler> handler;
    std::map<std::string, std::string> vars;
  };
  // The first route that matches the decoded `path`, with its variables.
  std::optional<Match> Find(std::string_view path) const;

  size_t size() const { return routes_.size(); }

 private:
  struct Route {
    std::string tmpl;
    bool prefix = false;
    std::unique_ptr<re2::RE2> re;  // null: invalid template
    std::vector<std::string> names;
    std::shared_ptr<HttpHandler> handler;
  };
  std::vector<Route> routes_;
};

// The clean form of a request path: "/" for an empty path, a leading "/"
// added, repeated slashes and "." and ".." segments resolved, and a trailing
// slash kept when the path had one.
std::string CleanPath(std::string_view p);

// Routes one request whose header has been read: a path with a malformed
// escape gets 400, a path not in clean form a 301 to the clean form, a path
// no route matches "404 page not found" (each answer in `w`, and `how` says
// how it ended). Returns the matching route's handler, with the request's
// path and path variables set, or null when the router answered itself.
// `raw_path` is the request target's path as sent.
std::shared_ptr<HttpHandler> RouteRequest(const Router& router, ResponseWriter& w, HttpRequest& req,
                                          std::string_view raw_path, Dispatched& how);

// Routes and serves one request on the calling thread (a matching route's
// handler through `ServeHTTP`). Used by tools that run a request in-process.
Dispatched Dispatch(const Router& router, ResponseWriter& w, HttpRequest& req,
                    std::string_view raw_path);

}  // namespace vantor::driver
