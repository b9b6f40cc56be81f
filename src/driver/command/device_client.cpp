#include "driver/command/device_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "common/format.h"
#include "driver/http/message.h"

namespace vantor::driver {

using common::Errorf;

namespace {

using Clock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "Post", "Get", ...: the operation word of a failed exchange.
std::string MethodOp(const std::string& method) {
  std::string out = method;
  for (size_t i = 1; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidHeaderName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

bool ValidHeaderValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Headers a client computes itself: a caller's value would contradict the
// request actually sent.
bool ComputedHeader(std::string_view name) {
  return EqualFold(name, "Host") || EqualFold(name, "Content-Length") ||
         EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Trailer");
}

// Credentials that do not follow a redirect to another host.
bool SensitiveHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Www-Authenticate") ||
         EqualFold(name, "Cookie") || EqualFold(name, "Cookie2");
}

struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::string key;  // scheme://host:port
};

common::Result<ParsedUrl> ParseUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Errorf("parse %q: %s", url, curl_url_strerror(rc));
  auto part = [&](CURLUPart p, unsigned flags) {
    char* s = nullptr;
    std::string out;
    if (curl_url_get(u.get(), p, &s, flags) == CURLUE_OK && s) out = s;
    curl_free(s);
    return out;
  };
  ParsedUrl out;
  out.scheme = part(CURLUPART_SCHEME, 0);
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  out.host = part(CURLUPART_HOST, 0);
  std::transform(out.host.begin(), out.host.end(), out.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  out.key = out.scheme + "://" + out.host + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return out;
}

// State of one transfer, filled by curl's callbacks.
struct Transfer {
  const common::Context* ctx = nullptr;
  size_t max_body = 0;
  bool overflow = false;
  bool headers_done = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head (after 1xx or a retried request).
    t->headers.clear();
    t->headers_done = false;
  } else if (line.empty()) {
    t->headers_done = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (EqualFold(name, "Content-Length")) {
      size_t len = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), len);
      if (ec == std::errc() && p == value.data() + value.size()) {
        t->body.reserve(std::min(len, t->max_body));
      }
    }
    t->headers.emplace_back(std::string(name), std::string(value));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->max_body) {
    // Keep what fits (it is quoted in the error) and end the transfer.
    t->body.append(data, t->max_body - t->body.size());
    t->overflow = true;
    return 0;
  }
  if (t->body.capacity() == 0) t->body.reserve(1024);
  t->body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A failed exchange: the cause's text, with the stage and what was read kept
// as the error's detail and the cause as its cause.
common::Error Failed(DeviceFailure::Stage stage, common::Error cause, int64_t status = 0,
                     std::string partial = {}) {
  std::string text = cause.Text();
  return common::Error::WithDetail(
      std::move(text), DeviceFailure{stage, status, std::move(partial)}, std::move(cause));
}

// One hop of an exchange: what is sent, and how the caller's headers shaped
// it. Redirects change it between hops.
struct Hop {
  std::string method;
  std::string url;
  ParsedUrl target;
  std::optional<std::string> body;
  HeaderList headers;
  bool decode_gzip = true;
  bool has_user_agent = false;

  // "Post \"http://...\"": how the hop's failures begin.
  std::string Failure() const { return common::Sprintf("%s %q", MethodOp(method), url); }
  // A body when there is one; POST, PUT and PATCH without one still say so
  // with "Content-Length: 0".
  bool WithBody() const { return body || method == "POST" || method == "PUT" || method == "PATCH"; }
};

// The first hop of `req`: headers that the client computes itself are left
// out, and the caller's Accept-Encoding and User-Agent are noted.
common::Result<Hop> FirstHop(const DeviceRequest& req) {
  auto parsed = ParseUrl(req.Url);
  if (!parsed.ok()) return Failed(DeviceFailure::Stage::Build, parsed.error());
  Hop hop;
  hop.method = req.Method;
  hop.url = req.Url;
  hop.target = std::move(parsed.value());
  hop.body = req.Body;
  for (const auto& [name, value] : req.Headers) {
    if (ComputedHeader(name)) continue;
    if (EqualFold(name, "Accept-Encoding")) hop.decode_gzip = false;
    if (EqualFold(name, "User-Agent")) hop.has_user_agent = true;
    hop.headers.emplace_back(name, value);
  }
  return hop;
}

// Refuses a hop that cannot be sent: a scheme other than http and https, or
// a header name or value that would corrupt the request.
common::Error CheckHop(const Hop& hop, const std::string& failed) {
  if (hop.target.scheme != "http" && hop.target.scheme != "https") {
    return Errorf("%s: unsupported protocol scheme %q", failed, hop.target.scheme);
  }
  for (const auto& [name, value] : hop.headers) {
    if (!ValidHeaderName(name)) return Errorf("%s: invalid header field name %q", failed, name);
    if (!ValidHeaderValue(value)) {
      return Errorf("%s: invalid header field value for %q", failed, name);
    }
  }
  return {};
}

// The header lines handed to curl: the caller's, then blanks that turn off
// curl's own defaults the caller did not ask for.
std::unique_ptr<curl_slist, SlistFree> HeaderLines(const Hop& hop) {
  std::unique_ptr<curl_slist, SlistFree> list;
  auto add = [&](const std::string& line) {
    list.reset(curl_slist_append(list.release(), line.c_str()));
  };
  bool has_accept = false;
  bool has_content_type = false;
  for (const auto& [name, value] : hop.headers) {
    if (EqualFold(name, "Accept")) has_accept = true;
    if (EqualFold(name, "Content-Type")) has_content_type = true;
    // "Name;" is how curl sends a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_accept) add("Accept:");
  if (hop.WithBody() && !has_content_type) add("Content-Type:");
  add("Expect:");
  return list;
}

// Sets up `h` for one hop: no redirects followed by curl, the time left,
// the callbacks filling `t`, the headers and the body.
void SetUpTransfer(CURL* h, const Hop& hop, const DeviceClientOptions& opts, curl_slist* lines,
                   long remaining_ms, Transfer& t, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, remaining_ms);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (hop.decode_gzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (!hop.has_user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, opts.UserAgent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  if (hop.WithBody()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(hop.body ? hop.body->size() : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body ? hop.body->data() : "");
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
}

// The reply of a finished hop: header names in canonical form; a body that
// curl decoded from gzip loses its encoding and length headers.
DeviceReply ReplyOf(long status, Transfer& t, bool decode_gzip) {
  DeviceReply reply;
  reply.StatusCode = status;
  bool decoded = false;
  for (auto& [name, value] : t.headers) {
    std::string key = CanonicalHeaderKey(name);
    if (decode_gzip && key == "Content-Encoding" && EqualFold(value, "gzip")) decoded = true;
    reply.Headers[key].push_back(std::move(value));
  }
  if (decoded) {
    reply.Headers.erase("Content-Encoding");
    reply.Headers.erase("Content-Length");
  }
  reply.Body = std::move(t.body);
  return reply;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Turns `hop` into the next one towards `next`: credentials stay behind when
// the host changes, and 301/302/303 turn the request into a body-less GET.
common::Error FollowRedirect(Hop& hop, long status, std::string next, const std::string& failed) {
  auto moved = ParseUrl(next);
  if (!moved.ok()) return Errorf("%s: %v", failed, moved.error());
  if (moved->host != hop.target.host) {
    std::erase_if(hop.headers, [](const auto& kv) { return SensitiveHeader(kv.first); });
  }
  if (status == 301 || status == 302 || status == 303) {
    if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
    if (hop.body) {
      hop.body.reset();
      std::erase_if(hop.headers,
                    [](const auto& kv) { return EqualFold(kv.first, "Content-Type"); });
    }
  }
  hop.url = std::move(next);
  hop.target = std::move(moved.value());
  return {};
}

}  // namespace

DeviceClient::DeviceClient(DeviceClientOptions opts) : opts_(std::move(opts)) { GlobalInit(); }

DeviceClient::~DeviceClient() {
  for (auto& [key, handles] : idle_) {
    for (void* h : handles) curl_easy_cleanup(static_cast<CURL*>(h));
  }
}

size_t DeviceClient::IdleHandles() const {
  common::MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& [key, handles] : idle_) n += handles.size();
  return n;
}

void* DeviceClient::Take(const std::string& key) {
  {
    common::MutexLock lock(mu_);
    auto it = idle_.find(key);
    if (it != idle_.end() && !it->second.empty()) {
      void* h = it->second.back();
      it->second.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void DeviceClient::Give(const std::string& key, void* handle) {
  std::vector<void*> drop;
  {
    common::MutexLock lock(mu_);
    lru_.remove(key);
    lru_.push_back(key);
    std::vector<void*>& list = idle_[key];
    if (list.size() < opts_.IdlePerHost) {
      list.push_back(handle);
    } else {
      drop.push_back(handle);
    }
    while (lru_.size() > opts_.MaxHosts) {
      auto it = idle_.find(lru_.front());
      if (it != idle_.end()) {
        drop.insert(drop.end(), it->second.begin(), it->second.end());
        idle_.erase(it);
      }
      lru_.pop_front();
    }
  }
  // Closing connections may block briefly: outside the lock.
  for (void* h : drop) curl_easy_cleanup(static_cast<CURL*>(h));
}

common::Result<DeviceReply> DeviceClient::Do(const common::Context& ctx, const DeviceRequest& req) {
  using Stage = DeviceFailure::Stage;
  auto first = FirstHop(req);
  VANTOR_RETURN_IF_ERROR(first);
  Hop hop = std::move(first.value());

  Clock::time_point deadline = Clock::now() + std::max(req.Timeout, std::chrono::milliseconds(1));
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

  for (int redirects = 0;; ++redirects) {
    const std::string failed = hop.Failure();
    if (common::Error e = CheckHop(hop, failed); !e.ok()) return Failed(Stage::Send, e);
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (ctx.Done()) return Failed(Stage::Send, Errorf("%s: %v", failed, ctx.Err()));
    if (remaining <= 0) {
      return Failed(Stage::Send, Errorf("%s: Client.Timeout exceeded (%dms)", failed,
                                        static_cast<int64_t>(req.Timeout.count())));
    }

    CURL* h = static_cast<CURL*>(Take(hop.target.key));
    if (h == nullptr) return Failed(Stage::Send, Errorf("%s: curl_easy_init failed", failed));
    curl_easy_reset(h);
    std::unique_ptr<curl_slist, SlistFree> lines = HeaderLines(hop);
    Transfer t;
    t.ctx = &ctx;
    t.max_body = opts_.MaxBodyBytes;
    char errbuf[CURL_ERROR_SIZE] = {0};
    SetUpTransfer(h, hop, opts_, lines.get(), static_cast<long>(remaining), t, errbuf);

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
      curl_easy_cleanup(h);
      common::Error cause;
      if (t.overflow) {
        cause = Errorf("响应内容超过 %d 字节上限", static_cast<uint64_t>(opts_.MaxBodyBytes));
      } else if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) {
        cause = Errorf("%s: %v", failed, ctx.Err());
      } else {
        cause = Errorf("%s: %s", failed, errbuf[0] ? errbuf : curl_easy_strerror(rc));
      }
      if (t.headers_done && status > 0) {
        return Failed(Stage::Read, std::move(cause), status, std::move(t.body));
      }
      return Failed(Stage::Send, std::move(cause));
    }

    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    std::string next = location ? location : "";
    Give(hop.target.key, h);

    if (!IsRedirect(status) || next.empty()) return ReplyOf(status, t, hop.decode_gzip);
    if (redirects >= 10) {
      return Failed(Stage::Send, Errorf("%s: stopped after 10 redirects", failed));
    }
    if (common::Error e = FollowRedirect(hop, status, std::move(next), failed); !e.ok()) {
      return Failed(Stage::Send, e);
    }
  }
}

}  // namespace vantor::driver
