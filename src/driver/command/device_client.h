// The HTTP client that carries commands to devices (libcurl).
//
// One `DeviceClient` serves all the models of one HTTP server. Each exchange
// has an overall time limit that covers connecting, redirects and reading the
// body; it follows at most 10 redirects the way browsers and common HTTP clients do
// (301/302/303 turn into a body-less GET, 307/308 repeat the request, and
// credentials are dropped when the redirect leaves the host), verifies server
// certificates, takes proxy settings from the environment (http_proxy,
// https_proxy, no_proxy) and, unless the caller set Accept-Encoding itself,
// asks for gzip and decodes it. Only http and https URLs are fetched. The
// response body is capped at `MaxBodyBytes`.
//
// Connections are reused per host: finished transfer handles (each with its
// open connections) are kept in a small cache keyed by scheme, host and port.
//
// Safe for concurrent use from any number of threads; the handle cache has its
// own lock, held only while a handle is taken out or put back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/result.h"

namespace vantor::driver {

struct DeviceClientOptions {
  // Largest response body read; a longer one fails the exchange.
  size_t MaxBodyBytes = 16 << 20;
  // Idle transfer handles kept per host, and hosts kept.
  size_t IdlePerHost = 4;
  size_t MaxHosts = 64;
  // Sent when the caller sets no User-Agent.
  std::string UserAgent = "vantor-driver";
};

struct DeviceRequest {
  std::string Method;  // GET, POST, PUT or PATCH
  std::string Url;
  // The whole header set, in order, names as written.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::optional<std::string> Body;
  std::chrono::milliseconds Timeout{15000};
};

struct DeviceReply {
  int64_t StatusCode = 0;
  // Names in canonical form, values in the order received.
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;
};

// How an exchange failed, the detail of its error (`Error::As`): before a
// response arrived (the request could not be built or sent, or no answer
// came in time), or while its body was read (the status and the part read
// so far are kept). The error's cause is what went wrong.
struct DeviceFailure {
  enum class Stage { Build, Send, Read } stage = Stage::Send;
  int64_t StatusCode = 0;
  std::string Partial;
};

class DeviceClient {
 public:
  explicit DeviceClient(DeviceClientOptions opts = {});
  ~DeviceClient();
  DeviceClient(const DeviceClient&) = delete;
  DeviceClient& operator=(const DeviceClient&) = delete;

  // One exchange. Ends early when `ctx` is cancelled or its deadline passes.
  // A failure carries a `DeviceFailure` detail.
  common::Result<DeviceReply> Do(const common::Context& ctx, const DeviceRequest& req);

  const DeviceClientOptions& Options() const { return opts_; }
  // Transfer handles held idle now (for tests).
  size_t IdleHandles() const;

 private:
  // A transfer handle for `key`: an idle one (its connections still open) or
  // a new one.
  void* Take(const std::string& key);
  void Give(const std::string& key, void* handle);

  DeviceClientOptions opts_;
  mutable common::Mutex mu_;
  // Host key → idle handles; `lru_` orders the keys, most recent last.
  std::map<std::string, std::vector<void*>> idle_ VANTOR_GUARDED_BY(mu_);
  std::list<std::string> lru_ VANTOR_GUARDED_BY(mu_);
};

}  // namespace vantor::driver
