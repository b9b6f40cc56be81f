// The router's path templates and the clean-path rules on fuzzed input.
//
// Input: lines. Every line but the last is a route template (a leading "+"
// makes it a prefix route); the last line is a request path as sent, with a
// query. The request is dispatched the way the listener dispatches it.
// Properties: a clean path is its own clean form and rooted; a redirect
// leads to a path that is clean (no redirect loop); path variables are text
// of the decoded path.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/http/message.h"
#include "driver/http/listener.h"
#include "driver/http/router.h"
#include "fuzz/fuzz_util.h"

namespace {

using namespace vantor::driver;
using vantor::fuzz::Check;

class Recorder : public HttpHandler {
 public:
  void ServeHTTP(ResponseWriter& w, HttpRequest& r) override {
    for (const auto& [name, value] : r.PathVariables) {
      Check(r.Path.find(value) != std::string::npos, "a path variable is text of the path");
      w.Header()["X-Var-" + name] = {value};
    }
    for (const auto& [k, values] : ParseQuery(r.RawQuery)) w.Header()["X-Query-" + k] = values;
    (void)w.Write(r.Path);  // collecting the answer in memory does not fail
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(in.substr(start));
      break;
    }
    lines.push_back(in.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.size() > 16) return -1;  // a table has one route; a few cover the order rules

  auto handler = std::make_shared<Recorder>();
  Router router;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::string_view t = lines[i];
    const bool prefix = !t.empty() && t[0] == '+';
    if (prefix) t.remove_prefix(1);
    (void)router.Handle(std::string(t), prefix, handler);  // invalid templates never match
  }

  std::string_view target = lines.back();
  std::string clean = CleanPath(target);
  Check(!clean.empty() && clean[0] == '/', "a clean path is rooted");
  Check(CleanPath(clean) == clean, "a clean path is its own clean form");

  std::string_view raw_path = target;
  HttpRequest req;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    raw_path = target.substr(0, q);
    req.RawQuery = std::string(target.substr(q + 1));
  }
  req.RequestURI = std::string(target);
  ResponseWriter w;
  Dispatched d = Dispatch(router, w, req, raw_path);
  Check(d != Dispatched::kFault, "the handler does not fail");
  if (d == Dispatched::kServed && w.status() == 301) {
    const auto& loc = w.Header()["Location"];
    Check(loc.size() == 1, "a redirect has one Location");
    std::string_view to = loc[0];
    if (size_t q = to.find('?'); q != std::string_view::npos) to = to.substr(0, q);
    std::string decoded;
    Check(Unescape(to, false, decoded), "the Location path decodes");
    Check(CleanPath(decoded) == decoded, "a redirect leads to a clean path");
  }
  return 0;
}
