/*
 * Masks secrets in captured traffic, turns exchanges into JSON, and keeps each table's ring and
 * watchers. The order of masking matters: ScrubSecrets searches for the real header values, so it
 * needs the request headers from before MaskSecrets, and the texts collected by MaskBodyFields can
 * be given to it as `more`. Record numbers and stores an exchange under the lock, then calls the
 * watchers after releasing it. From then on the exchange is const and shared by the ring,
 * snapshots and watchers, so anything secret must be masked before Record.
 */
#include "driver/capture/capture.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace vantor::driver {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 are where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "2026-12-16T15:04:05.123Z"
std::string Rfc3339Millis(std::chrono::system_clock::time_point t) {
  // The count is split into whole seconds for gmtime_r and a rest for the fraction: 1500 ms
  // becomes second 1 and ".500".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace

common::OrderedJson HeadersJSON(const HttpHeader& h) {
  common::OrderedJson out = common::OrderedJson::object();
  for (const auto& [name, values] : h) out[name] = values;
  return out;
}

common::OrderedJson MaybeJSON(const std::string& text) {
  // With exceptions turned off, a failed parse gives a discarded value instead of throwing. "12"
  // becomes the number 12, while "abc" and an empty text stay strings.
  common::OrderedJson v = common::OrderedJson::parse(text.begin(), text.end(), nullptr, false);
  return v.is_discarded() ? common::OrderedJson(text) : v;
}

bool IsSecretHeader(std::string_view name) {
  std::string n = Lower(name);
  static const char* const kExact[] = {"authorization", "proxy-authorization", "cookie",
                                       "set-cookie"};
  for (const char* e : kExact) {
    if (n == e) return true;
  }
  static const char* const kParts[] = {"api-key",  "apikey", "api_key",   "token",  "secret",
                                       "password", "passwd", "signature", "session"};
  // Parts match anywhere in the lower-cased name, so "X-Auth-Token" is secret through "token". The
  // names above must match whole: "Cookie-Policy" is not secret.
  for (const char* p : kParts) {
    if (n.find(p) != std::string::npos) return true;
  }
  return false;
}

HttpHeader MaskSecrets(const HttpHeader& h) {
  HttpHeader out = h;
  for (auto& [name, values] : out) {
    if (!IsSecretHeader(name)) continue;
    for (auto& v : values) v = "***";
  }
  return out;
}

namespace {

bool Masks(const std::string& name, const std::vector<std::string>& keys) {
  std::string n = Lower(name);
  for (const auto& k : keys) {
    if (n == Lower(k)) return true;
  }
  return false;
}

// Secrets shorter than this are masked in the body but not searched for in
// log lines, where they would hide every such short text.
constexpr size_t kMinScrubbed = 4;

// Masks the fields of `j` named in `keys`; whether any was.
bool MaskJson(common::OrderedJson& j, const std::vector<std::string>& keys,
              std::vector<std::string>& masked) {
  bool any = false;
  if (j.is_array()) {
    // The recursive call stands before `|| any`; the other way round, short-circuiting would skip
    // the elements after the first one masked.
    for (auto& v : j) any = MaskJson(v, keys, masked) || any;
    return any;
  }
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (Masks(it.key(), keys)) {
      // A named field is masked whole, even when it holds an object or array, and is not searched
      // further. Values other than strings are remembered as their JSON text, so the number 12345
      // is later looked for as "12345".
      std::string text = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
      if (text.size() >= kMinScrubbed) masked.push_back(std::move(text));
      it.value() = "***";
      any = true;
    } else {
      any = MaskJson(it.value(), keys, masked) || any;
    }
  }
  return any;
}

}  // namespace

std::string MaskBodyFields(const std::string& body, const std::vector<std::string>& keys,
                           std::vector<std::string>* masked) {
  if (keys.empty() || body.empty()) return body;
  // Only a body that may hold an object or array is parsed.
  size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (body[first] != '{' && body[first] != '[')) return body;
  common::OrderedJson j = common::OrderedJson::parse(body, nullptr, false);
  if (j.is_discarded()) return body;
  std::vector<std::string> found;
  // The body is written anew only when something was masked; otherwise the caller gets the
  // original bytes, with their spacing.
  if (!MaskJson(j, keys, found)) return body;
  if (masked != nullptr) masked->insert(masked->end(), found.begin(), found.end());
  return j.dump(-1, ' ', false, common::OrderedJson::error_handler_t::replace);
}

void ScrubSecrets(Exchange& e, const HttpHeader& request, const std::vector<std::string>& more) {
  std::vector<std::string> secrets = more;
  for (const auto& [name, values] : request) {
    if (!IsSecretHeader(name)) continue;
    for (const auto& v : values) {
      // An empty text would be found at every position and the replacing below would not end.
      // `more` is not filtered here, so it must hold no empty text; MaskBodyFields keeps to this
      // by its minimum length.
      if (!v.empty()) secrets.push_back(v);
      // "Bearer <token>" also shows as the token alone.
      if (size_t sp = v.find(' '); sp != std::string::npos && sp + 1 < v.size()) {
        secrets.push_back(v.substr(sp + 1));
      }
    }
  }
  if (secrets.empty()) return;
  // Longest first, so that a value is replaced before a part of it.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  auto scrub = [&](std::string& text) {
    for (const auto& secret : secrets) {
      // The search goes on behind the three asterisks just written, so a secret that itself
      // consists of asterisks does not match its own replacement again.
      for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
      }
    }
  };
  for (auto& line : e.logs) scrub(line);
  scrub(e.answerBody);
  for (auto& [name, values] : e.answerHeaders) {
    for (auto& v : values) scrub(v);
  }
}

common::OrderedJson Exchange::ToJSON() const {
  common::OrderedJson j;
  j["seq"] = seq;
  j["time"] = Rfc3339Millis(time);
  j["method"] = method;
  j["target"] = target;
  j["client"] = client;
  j["status"] = status;
  j["durationMs"] = durationMs;
  common::OrderedJson req;
  req["headers"] = HeadersJSON(requestHeaders);
  req["body"] = requestBody;
  req["bodyTruncated"] = requestBodyTruncated;
  j["request"] = std::move(req);
  common::OrderedJson ans;
  ans["status"] = status;
  ans["headers"] = HeadersJSON(answerHeaders);
  ans["body"] = answerBody;
  ans["bodyTruncated"] = answerBodyTruncated;
  j["answer"] = std::move(ans);
  j["logs"] = logs;
  // Made as an array from the start, so that an exchange without points shows [] and not null.
  common::OrderedJson pts = common::OrderedJson::array();
  for (const auto& p : points) {
    common::OrderedJson one;
    one["topic"] = p.topic;
    one["payload"] = MaybeJSON(p.payload);
    pts.push_back(std::move(one));
  }
  j["points"] = std::move(pts);
  j["error"] = error;
  j["failure"] = failure;
  return j;
}

TrafficCapture::TrafficCapture(std::string table, CaptureOptions opts)
    : table_(std::move(table)), opts_(opts), always_(opts.Always) {}

void TrafficCapture::Record(Exchange e) {
  std::vector<std::shared_ptr<Watcher>> watchers;
  std::shared_ptr<const Exchange> kept;
  {
    common::MutexLock lk(mu_);
    // Incremented before use, so the first exchange has number 1. Numbering and storing share one
    // lock, which keeps the ring in number order.
    e.seq = ++seq_;
    kept = std::make_shared<const Exchange>(std::move(e));
    // A ring size of 0 keeps nothing, yet watchers still get the exchange.
    if (opts_.Ring > 0) {
      ring_.push_back(kept);
      while (ring_.size() > opts_.Ring) ring_.pop_front();
    }
    // The shared pointers are copied so that watchers run without the lock and may call Snapshot
    // or drop their watch without a deadlock. In return, a watcher removed meanwhile may still get
    // this exchange, and exchanges recorded on several threads may reach a watcher out of number
    // order.
    watchers.reserve(watches_.size());
    for (const auto& [id, w] : watches_) watchers.push_back(w);
  }
  for (const auto& w : watchers) {
    try {
      (*w)(kept);
    } catch (const std::exception&) {
      // A watcher that fails (its stream gone) leaves the others and the
      // request path alone.
    }
  }
}

std::vector<std::shared_ptr<const Exchange>> TrafficCapture::Snapshot() const {
  common::MutexLock lk(mu_);
  return {ring_.begin(), ring_.end()};
}

size_t TrafficCapture::held() const {
  common::MutexLock lk(mu_);
  return ring_.size();
}

std::unique_ptr<TrafficCapture::Watch> TrafficCapture::AddWatcher(
    const std::shared_ptr<TrafficCapture>& capture, Watcher fn) {
  common::MutexLock lk(capture->mu_);
  uint64_t id = capture->next_watch_++;
  capture->watches_.emplace(id, std::make_shared<Watcher>(std::move(fn)));
  // Mirrors the size of `watches_`, so that on() can answer without taking the mutex.
  capture->watchers_.fetch_add(1, std::memory_order_relaxed);
  return std::unique_ptr<Watch>(new Watch(capture, id));
}

void TrafficCapture::Remove(uint64_t id) {
  common::MutexLock lk(mu_);
  // The count falls only when an entry was really erased, which keeps it equal to the size of the
  // map.
  if (watches_.erase(id) > 0) watchers_.fetch_sub(1, std::memory_order_relaxed);
}

TrafficCapture::Watch::~Watch() {
  // The watch holds its capture weakly and may outlive it; then there is nothing left to remove.
  if (auto c = capture_.lock()) c->Remove(id_);
}

std::shared_ptr<TrafficCapture> CaptureHub::For(const std::string& table) {
  common::MutexLock lk(mu_);
  // The first use of a name inserts a null pointer, filled on the next line under the same lock,
  // so callers asking for one table at once share one capture.
  auto& c = captures_[table];
  if (!c) c = std::make_shared<TrafficCapture>(table, opts_);
  return c;
}

}  // namespace vantor::driver
