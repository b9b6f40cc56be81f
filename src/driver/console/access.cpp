/*
 * Decides whether a console request may be answered and builds the refusal when it may not. Check
 * applies its gates in order: hidden console, no token set, the login route, then proof by bearer
 * token or cookie. A login hands out a cookie value that the constructor derived from the token,
 * and later requests are compared with that value, so no session table is kept. Refused counts
 * failures and thins out their log lines; its timing state is shared between threads under mu_,
 * while the options and the cookie value are const and read without the lock.
 */
#include "driver/console/access.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <arpa/inet.h>

#include <array>
#include <cctype>

#include "common/hex.h"
#include "common/json.h"
#include "common/utf8.h"
#include "driver/http/message.h"
#include "logger/logger.h"

namespace vantor::driver {

namespace {

using framework::DiagReply;
using framework::DiagRequest;

// Least time between two refusal lines in the log; refusals within it only raise a count.
constexpr auto kLineEvery = std::chrono::seconds(1);

// SHA-256 as 32 raw bytes whatever the input's length, which gives Matches two buffers of equal
// size.
std::array<unsigned char, SHA256_DIGEST_LENGTH> Digest(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

// Hex digits need no quoting or escaping in a Set-Cookie header.
std::string DigestHex(std::string_view text) {
  auto d = Digest(text);
  return common::Hex({reinterpret_cast<const char*>(d.data()), d.size()});
}

// The value of cookie `name` in a Cookie header, read as a device's
// cookies are; nothing when absent.
std::optional<std::string> CookieValue(const std::string& header, std::string_view name) {
  auto cookies = ParseCookies({{"Cookie", {header}}});
  auto it = cookies.find(std::string(name));
  if (it == cookies.end()) return std::nullopt;
  return it->second;
}

// The token of "Authorization: Bearer <token>"; nothing for another scheme.
std::optional<std::string_view> BearerToken(std::string_view header) {
  header = common::TrimSpace(header);
  constexpr std::string_view kScheme = "bearer";
  // The length test comes first so that the index is in range. "Bearer" alone has 6 characters and
  // fails it; since the header was trimmed, a header that passes has a non-empty token after the
  // blank.
  if (header.size() <= kScheme.size() || header[kScheme.size()] != ' ') return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    // The scheme matches in either case. The cast matters because std::tolower is undefined for
    // negative char values.
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return std::nullopt;
  }
  // The result is a view into the caller's header text and must not outlive it.
  return common::TrimSpace(header.substr(kScheme.size() + 1));
}

DiagReply JsonError(int status, const std::string& text) {
  common::OrderedJson j;
  j["error"] = text;
  return DiagReply{status, "application/json; charset=utf-8", j.dump() + "\n"};
}

// The page a browser gets without the token: one field, sent to the login
// route; the answer's cookie then opens the console.
constexpr std::string_view kLoginPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vantor console: token</title>
<link rel="icon" href="data:,">
<style>
  body { font: 14px/1.4 system-ui, sans-serif; background: #f5f6f8; color: #1d2330;
         display: flex; justify-content: center; padding-top: 10vh; }
  form { background: #fff; border: 1px solid #d9dde3; border-radius: 6px; padding: 1.2em 1.5em;
         min-width: 22em; }
  input { font: inherit; width: 100%; padding: .35em .4em; margin: .4em 0 .8em; box-sizing: border-box; }
  button { font: inherit; padding: .3em 1em; }
  #login-error { color: #b3261e; font-weight: 600; min-height: 1.4em; }
</style>
</head>
<body>
<form id="login" autocomplete="off">
  <h1 style="font-size:1.1em;margin-top:0">Vantor console</h1>
  <label for="login-token">Console token (<code>console.token</code>)</label>
  <input id="login-token" type="password" required autofocus>
  <div id="login-error" role="alert"></div>
  <button id="login-submit" type="submit">Open the console</button>
</form>
<script>
'use strict';
document.getElementById('login').addEventListener('submit', function (ev) {
  ev.preventDefault();
  var out = document.getElementById('login-error');
  out.textContent = '';
  fetch('/console/api/login', {
    method: 'POST', cache: 'no-store', credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ token: document.getElementById('login-token').value })
  }).then(function (res) {
    if (res.ok) { window.location.reload(); return; }
    out.textContent = res.status === 401 ? 'That is not the console token.' : 'HTTP ' + res.status;
  }, function (err) { out.textContent = String(err && err.message || err); });
});
</script>
</body>
</html>
)html";

}  // namespace

// Judges the text alone and resolves no names, so a host name other than "localhost" counts as not
// loopback, as does text that is no address.
bool IsLoopbackHost(std::string_view host) {
  std::string h(common::TrimSpace(host));
  // "[::1]" has 5 characters and becomes "::1". The size test also keeps front() and back() off an
  // empty string.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// cookie_value_ is computed from opts_, not from the moved-from parameter, so opts_ must stay
// declared before it. The prefix makes the cookie differ from a plain digest of the token. The
// value depends on the token alone: it survives a restart and stops matching once the token
// changes.
ConsoleAccess::ConsoleAccess(ConsoleAccessOptions opts, framework::metrics::Registry* registry)
    : opts_(std::move(opts)),
      cookie_value_(opts_.Token.empty() ? "" : DigestHex("vantor-console\n" + opts_.Token)) {
  // Without a registry failures_ stays null, which Refused tests. The counter is held by address,
  // so it must outlive this object.
  if (registry != nullptr) {
    failures_ = &registry
                     ->Counters("vantor_console_auth_failures_total",
                                "Console requests refused for a missing or wrong console token.")
                     .Add({});
  }
}

std::string ConsoleAccess::HiddenReason() const {
  if (Served()) return {};
  return "控制台: metrics 监听地址不是本机回环地址且未设置 console.token, 控制台不对外提供 "
         "(各路径回答 404); 请设置 console.token 或将 metrics.host 设为 127.0.0.1";
}

bool ConsoleAccess::Matches(std::string_view presented, std::string_view expected) const {
  // Digests have one length, so the comparison's time depends on neither
  // the presented text's length nor on where it differs.
  auto a = Digest(presented);
  auto b = Digest(expected);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A bearer token, when there is one, decides alone: a wrong one is refused even beside a good
// cookie. Another scheme, such as Basic, falls through to the cookie. The bearer is compared with
// the token itself, the cookie with the derived value.
bool ConsoleAccess::Authorized(const DiagRequest& r) const {
  if (auto bearer = BearerToken(r.authorization)) return Matches(*bearer, opts_.Token);
  if (auto cookie = CookieValue(r.cookie, kConsoleCookie)) return Matches(*cookie, cookie_value_);
  return false;
}

void ConsoleAccess::Refused(const DiagRequest& r) {
  if (failures_ != nullptr) failures_->Increment();
  uint64_t skipped = 0;
  {
    common::MutexLock lk(mu_);
    auto now = std::chrono::steady_clock::now();
    // A default time point means no line was written yet, so the first refusal is logged whatever
    // the clock reads.
    if (last_line_ != std::chrono::steady_clock::time_point{} && now - last_line_ < kLineEvery) {
      unlogged_++;
      return;
    }
    last_line_ = now;
    // Takes over the count and restarts it. With refusals at 0, 0.2, 0.5 and 1.3 seconds, the
    // first is logged, two are skipped, and the line at 1.3 reports 2.
    skipped = unlogged_;
    unlogged_ = 0;
  }
  // The lock is already released here, so writing the line does not hold up other refusals;
  // skipped is a local copy.
  common::Context ctx = logger::NewModuleContext(common::Context(), "控制台");
  if (skipped > 0) {
    logger::Default().WarnContext(
        ctx,
        "控制台: 客户端=%s. 未提供正确的 console.token, 拒绝 %s %s (此前另有 %d 次拒绝未逐条记录)",
        r.remote, r.method, r.path, skipped);
  } else {
    logger::Default().WarnContext(ctx, "控制台: 客户端=%s. 未提供正确的 console.token, 拒绝 %s %s",
                                  r.remote, r.method, r.path);
  }
}

// An empty result lets the request through. The 404, 405 and 415 answers return before Refused and
// so are neither counted nor logged.
std::optional<DiagReply> ConsoleAccess::Check(const DiagRequest& r) {
  // The same text as Console::Serve gives for an unknown page.
  if (!Served()) return JsonError(404, "no such page");
  // Reached without a token only on a loopback listener. The login route is then not handled here
  // and ends as an unknown endpoint in Console::Serve.
  if (!HasToken()) return std::nullopt;
  if (r.path == "/console/api/login") {
    if (r.method != "POST") return JsonError(405, "POST only");
    // A prefix test, so that "application/json; charset=utf-8" passes too.
    if (!r.content_type.starts_with("application/json")) {
      return JsonError(415, "the body must be JSON (Content-Type: application/json)");
    }
    // With exceptions off, a malformed body parses to a discarded value, which is no object and
    // therefore ends in the same 401 as a wrong token.
    common::Json in = common::Json::parse(r.body, nullptr, false);
    auto token = in.is_object() ? in.find("token") : in.end();
    if (!in.is_object() || token == in.end() || !token->is_string() ||
        !Matches(token->get<std::string>(), opts_.Token)) {
      Refused(r);
      return JsonError(401, "wrong console token");
    }
    DiagReply ok{200, "application/json; charset=utf-8", "{\"ok\":true}\n"};
    // The path keeps the browser from sending the cookie to the listener's other routes, such as
    // /metrics. With no expiry given it is a session cookie.
    ok.headers.emplace_back("Set-Cookie", std::string(kConsoleCookie) + "=" + cookie_value_ +
                                              "; Path=/console; HttpOnly; SameSite=Strict");
    return ok;
  }
  if (Authorized(r)) return std::nullopt;
  const bool page = r.path == "/console" || r.path == "/console/";
  // True for a wrong proof as well: a page request with an outdated cookie is recorded as a
  // failure and still gets the form.
  const bool presented = BearerToken(r.authorization) || CookieValue(r.cookie, kConsoleCookie);
  // A browser's first visit to the page, with nothing to show yet, is not
  // a failure: it gets the login form.
  if (presented || !page) Refused(r);
  DiagReply refused;
  if (page) {
    refused = DiagReply{401, "text/html; charset=utf-8", std::string(kLoginPage)};
  } else {
    refused = JsonError(401, "the console token is missing or wrong");
  }
  // HTTP requires a 401 answer to name a scheme the client can use.
  refused.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"vantor console\"");
  return refused;
}

}  // namespace vantor::driver
