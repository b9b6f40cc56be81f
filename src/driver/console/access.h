// Who may use the console. The console shows every table's scripts and
// captured device traffic and runs scripts in its playground, so it answers
// only on a metrics listener bound to loopback, or to clients that show the
// console token ("console.token").
//
// Without a token on a listener other than loopback every console route
// answers 404, as if there were no console. With a token every console route
// asks for it: in the cookie the login sets (HttpOnly, SameSite=Strict) or as
// "Authorization: Bearer <token>". A request without it is answered 401
// (the page: a small login form). Tokens are compared in constant time.
// Refusals are counted (`vantor_console_auth_failures_total`) and logged at
// Warn with the client's address, at most one line a second (the lines in
// between are counted in the next one); a first visit of the page that
// shows no token at all just gets the form. The token is never logged.
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "framework/observability/diag_server.h"
#include "framework/observability/metrics_registry.h"

namespace vantor::driver {

// The console's access settings.
struct ConsoleAccessOptions {
  std::string Token;     // [console.token]; empty: none
  bool Loopback = true;  // whether the metrics listener binds loopback only [metrics.host]
};

// Whether `host` (a "metrics.host" value) names loopback only: 127.0.0.0/8,
// ::1 or localhost. "" and 0.0.0.0 (every interface) do not.
bool IsLoopbackHost(std::string_view host);

// The cookie that carries a logged-in page's proof of the token.
inline constexpr std::string_view kConsoleCookie = "vantor_console";

class ConsoleAccess {
 public:
  // `registry` (may be null) counts the refusals.
  ConsoleAccess(ConsoleAccessOptions opts, framework::metrics::Registry* registry);

  // Whether the console answers at all (see above).
  bool Served() const { return opts_.Loopback || !opts_.Token.empty(); }
  bool HasToken() const { return !opts_.Token.empty(); }
  // Why the console is hidden, for the one Warn line at start; empty when
  // it is served.
  std::string HiddenReason() const;

  // Nothing when `r` may be answered; otherwise the answer to give: 404
  // when the console is hidden, 401 without a valid token (for the page,
  // the login form). Handles the login itself (POST /console/api/login with
  // {"token": "..."}), whose success sets the cookie.
  std::optional<framework::DiagReply> Check(const framework::DiagRequest& r);

 private:
  bool Authorized(const framework::DiagRequest& r) const;
  // Whether `presented` is the token, in time that does not depend on where
  // they differ.
  bool Matches(std::string_view presented, std::string_view expected) const;
  void Refused(const framework::DiagRequest& r);

  const ConsoleAccessOptions opts_;
  // What the cookie holds: a digest of the token, not the token itself.
  const std::string cookie_value_;
  framework::metrics::Counter* failures_ = nullptr;
  common::Mutex mu_;
  std::chrono::steady_clock::time_point last_line_ VANTOR_GUARDED_BY(mu_){};
  uint64_t unlogged_ VANTOR_GUARDED_BY(mu_) = 0;
};

}  // namespace vantor::driver
