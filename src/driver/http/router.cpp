/*
 * Turns route templates into regular expressions and picks the handler for a request path. Handle
 * compiles each template and appends it to the route list; Find tries the list in that order, and
 * the first match wins. RouteRequest decodes the raw path, redirects to its clean form if that
 * differs, and otherwise asks Find, so only clean paths are matched. It returns null once it has
 * written an answer of its own, and Dispatch then leaves the writer as it is; otherwise Dispatch
 * runs the handler under ServeGuarded.
 */
#include "driver/http/router.h"

#include <re2/re2.h>

#include <set>

#include "common/format.h"
#include "driver/http/message.h"

namespace vantor::driver {

namespace {

// Lexical clean of a slash-separated path: repeated slashes, "." and ".."
// segments resolved; a rooted path stays rooted; an empty result is ".".
std::string Clean(std::string_view p) {
  // Keeps a stack of segments that ".." pops: "/a/./b/../c//" leaves "a" and "c" and gives "/a/c".
  // Above the root ".." is dropped, so "/../a" is "/a"; a relative path keeps it.
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// The positions of the outermost brace pairs of `s`, or an error for
// unbalanced braces.
common::Error BraceIndices(std::string_view s, std::vector<size_t>& idxs) {
  // Counts depth, so braces inside a variable's pattern, as in "{id:[0-9]{2}}", do not end the
  // variable. Positions come in pairs, start and one past the end: "/a/{id}/b" gives 3 and 7.
  int level = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{') {
      if (++level == 1) start = i;
    } else if (s[i] == '}') {
      if (--level == 0) {
        idxs.push_back(start);
        idxs.push_back(i + 1);
      } else if (level < 0) {
        return common::Errorf("mux: unbalanced braces in %q", s);
      }
    }
  }
  if (level != 0) return common::Errorf("mux: unbalanced braces in %q", s);
  return {};
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Declared outside the block because `p` may view it until the function returns.
  std::string rooted;
  if (p[0] != '/') {
    rooted = "/";
    rooted += p;
    p = rooted;
  }
  std::string np = Clean(p);
  // Clean drops a trailing slash, so it is put back: "/a//b/" becomes "/a/b/". Without this, every
  // path ending in a slash would be redirected.
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

common::Error Router::Handle(std::string tmpl, bool prefix, std::shared_ptr<HttpHandler> handler) {
  Route r;
  r.tmpl = std::move(tmpl);
  r.prefix = prefix;
  r.handler = std::move(handler);
  auto invalid = [&](common::Error err) {
    // A refused route is still stored, but without an expression, and Find passes over it.
    routes_.push_back(std::move(r));
    return err;
  };
  if (r.tmpl.empty() || r.tmpl[0] != '/') {
    return invalid(common::Errorf("mux: path must start with a slash, got %q", r.tmpl));
  }
  std::vector<size_t> idxs;
  if (auto err = BraceIndices(r.tmpl, idxs); !err.ok()) return invalid(err);

  std::string pattern = "^";
  std::set<std::string> seen;
  size_t end = 0;
  for (size_t i = 0; i < idxs.size(); i += 2) {
    std::string_view raw = std::string_view(r.tmpl).substr(end, idxs[i] - end);
    end = idxs[i + 1];
    // Leaves out both braces: for "{id}" at 3 to 7 the length is 7 - 3 - 2 = 2.
    std::string_view inner = std::string_view(r.tmpl).substr(idxs[i] + 1, end - idxs[i] - 2);
    std::string_view name = inner, patt = "[^/]+";
    // The first colon separates name and pattern, so the pattern may contain colons itself.
    // Without one, a variable matches a single non-empty segment.
    if (size_t colon = inner.find(':'); colon != std::string_view::npos) {
      name = inner.substr(0, colon);
      patt = inner.substr(colon + 1);
    }
    if (name.empty() || patt.empty()) {
      return invalid(common::Errorf("mux: missing name or pattern in %q",
                                    std::string(r.tmpl.substr(idxs[i], end - idxs[i]))));
    }
    if (!seen.insert(std::string(name)).second) {
      return invalid(common::Errorf("mux: duplicated route variable %q", name));
    }
    pattern += RE2::QuoteMeta(raw);
    // Groups are named v0, v1 and so on instead of after the variable, since a name such as
    // "device-id" is no valid group name in RE2. Apart from quoting, "/dev/{id}/x" becomes
    // "^/dev/(?P<v0>[^/]+)/x$".
    pattern += "(?P<v" + std::to_string(r.names.size()) + ">";
    pattern += patt;
    pattern += ")";
    r.names.emplace_back(name);
  }
  pattern += RE2::QuoteMeta(std::string_view(r.tmpl).substr(end));
  // Without the end anchor a prefix also matches in the middle of a segment: "/static" takes
  // "/staticfiles" as well.
  if (!prefix) pattern += "$";
  RE2::Options opts;
  // A bad pattern is reported through the returned error, so RE2 need not log it too.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) return invalid(common::Errorf("mux: %s", re->error()));
  r.re = std::move(re);
  routes_.push_back(std::move(r));
  return {};
}

std::optional<Router::Match> Router::Find(std::string_view path) const {
  for (const Route& r : routes_) {
    if (!r.re) continue;
    const int groups = r.re->NumberOfCapturingGroups();
    std::vector<re2::StringPiece> sub(groups + 1);
    // UNANCHORED leaves the anchoring to the "^" and "$" in the pattern. Slot 0 receives the whole
    // match, hence one slot more than there are groups.
    if (!r.re->Match(path, 0, path.size(), RE2::UNANCHORED, sub.data(), groups + 1)) continue;
    Match m;
    m.handler = r.handler;
    const auto& named = r.re->NamedCapturingGroups();
    for (size_t i = 0; i < r.names.size(); ++i) {
      // Looked up by name because a variable's pattern may have capturing groups of its own, which
      // shift the numbers of later ones.
      auto it = named.find("v" + std::to_string(i));
      if (it == named.end()) continue;
      const re2::StringPiece& s = sub[it->second];
      // Copied into a string because the piece only views `path`; a group that took no part in the
      // match has null data and gives an empty value.
      m.vars[r.names[i]] = std::string(s.data() ? std::string_view(s.data(), s.size()) : "");
    }
    return m;
  }
  return std::nullopt;
}

std::shared_ptr<HttpHandler> RouteRequest(const Router& router, ResponseWriter& w, HttpRequest& req,
                                          std::string_view raw_path, Dispatched& how) {
  how = Dispatched::kServed;
  std::string path;
  if (!Unescape(raw_path, false, path)) {
    w.WriteHeader(400);
    (void)w.Write("400 Bad Request");  // 400 carries a body: nothing to refuse
    how = Dispatched::kBadPath;
    return nullptr;
  }
  req.Path = path;
  std::string clean = CleanPath(path);
  if (clean != path) {
    // The clean path is decoded text and must be encoded again: "/a//b%20c" redirects to
    // "/a/b%20c". The query was never decoded, so it is added as it came.
    std::string location = EscapePath(clean);
    if (!req.RawQuery.empty()) location += "?" + req.RawQuery;
    w.Header()["Location"] = {location};
    w.WriteHeader(301);
    return nullptr;
  }
  if (auto m = router.Find(path)) {
    req.PathVariables = std::move(m->vars);
    return m->handler;
  }
  w.Header()["Content-Type"] = {"text/plain; charset=utf-8"};
  w.Header()["X-Content-Type-Options"] = {"nosniff"};
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");  // 404 carries a body: nothing to refuse
  return nullptr;
}

Dispatched Dispatch(const Router& router, ResponseWriter& w, HttpRequest& req,
                    std::string_view raw_path) {
  Dispatched how;
  // RouteRequest sets `how` before anything else. The local shared pointer keeps the handler alive
  // while it serves.
  auto handler = RouteRequest(router, w, req, raw_path, how);
  if (!handler) return how;
  return ServeGuarded(*handler, w, req);
}

}  // namespace vantor::driver
