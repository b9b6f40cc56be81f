// What the console shows of a table's live traffic: each request the
// table's handler answered while capture was on, with its answer, the log
// lines written while serving it, the points it published and how it failed.
//
// A `TrafficCapture` per table keeps the last exchanges in a bounded ring
// and hands each new one to its watchers (the console's open event
// streams). Capture is on while a watcher is registered or when the
// settings keep it on; off, the request path asks one atomic flag and does
// nothing else. Captures belong to the driver, not to a table's handler,
// so rings and watchers survive start requests. Safe for concurrent use.
#pragma once

#include "common/mutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "driver/http/message.h"

namespace vantor::driver {

// The console's capture settings ("console.*").
struct CaptureOptions {
  size_t Ring = 100;        // exchanges kept per table [console.ring]
  size_t BodyLimit = 4096;  // bytes of a body kept [console.bodyLimit]
  bool Always = false;      // capture without a watcher [console.capture]
  // JSON body fields (any depth, names compared without regard to case)
  // whose values are shown as "***" [console.maskBodyKeys]
  std::vector<std::string> MaskBodyKeys = {"password", "token", "secret"};
};

// One captured request and what became of it.
struct Exchange {
  uint64_t seq = 0;
  std::chrono::system_clock::time_point time;
  std::string method;
  std::string target;
  std::string client;
  int status = 0;
  double durationMs = 0;
  HttpHeader requestHeaders;  // secrets masked
  std::string requestBody;    // cut at the body limit
  bool requestBodyTruncated = false;
  HttpHeader answerHeaders;  // secrets masked
  std::string answerBody;    // cut at the body limit
  bool answerBodyTruncated = false;
  std::vector<std::string> logs;
  struct Point {
    std::string topic;
    std::string payload;
  };
  std::vector<Point> points;
  std::string error;
  // "", "throw", "timeLimit", "heapLimit", "badAnswer", "fault", "busy"
  std::string failure;

  common::OrderedJson ToJSON() const;
};

// Headers as a JSON object of value lists.
common::OrderedJson HeadersJSON(const HttpHeader& h);
// A published payload as JSON: its JSON value when it is JSON, else the text.
common::OrderedJson MaybeJSON(const std::string& text);

// Whether a header's value is a secret the console must not show
// (authorization, cookies, API keys, tokens, passwords).
bool IsSecretHeader(std::string_view name);
// `h` with the values of secret headers replaced by "***".
HttpHeader MaskSecrets(const HttpHeader& h);
// `body` with the values of JSON fields named in `keys` (at any depth,
// names compared without regard to case) replaced by "***"; the texts
// replaced (of four characters or more) are added to `masked`. A body that
// is not JSON is returned as it is.
std::string MaskBodyFields(const std::string& body, const std::vector<std::string>& keys,
                           std::vector<std::string>* masked);

// Replaces in `e`'s log lines and answer every value of a secret header of
// `request` (the request's own headers, unmasked), so that a log line or
// an answer that repeats one does not show it either.
// `more` are further secret texts to replace (masked body fields).
void ScrubSecrets(Exchange& e, const HttpHeader& request,
                  const std::vector<std::string>& more = {});

class TrafficCapture {
 public:
  TrafficCapture(std::string table, CaptureOptions opts);

  // Whether requests are to be captured now.
  bool on() const { return always_ || watchers_.load(std::memory_order_relaxed) > 0; }
  const CaptureOptions& options() const { return opts_; }
  const std::string& table() const { return table_; }

  // Numbers the exchange, keeps it in the ring and hands it to the watchers.
  void Record(Exchange e);
  // The ring, oldest first.
  std::vector<std::shared_ptr<const Exchange>> Snapshot() const;

  using Watcher = std::function<void(const std::shared_ptr<const Exchange>&)>;
  // Keeps a watcher registered while alive (capture is on meanwhile).
  class Watch {
   public:
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    friend class TrafficCapture;
    Watch(std::weak_ptr<TrafficCapture> capture, uint64_t id)
        : capture_(std::move(capture)), id_(id) {}
    std::weak_ptr<TrafficCapture> capture_;
    uint64_t id_;
  };
  // `fn` gets every exchange recorded from now on, on the recording thread
  // (it must not block), until the returned watch is dropped.
  static std::unique_ptr<Watch> AddWatcher(const std::shared_ptr<TrafficCapture>& capture,
                                           Watcher fn);

  size_t watchers() const { return watchers_.load(std::memory_order_relaxed); }
  size_t held() const;

 private:
  void Remove(uint64_t id);

  const std::string table_;
  const CaptureOptions opts_;
  const bool always_;
  std::atomic<size_t> watchers_{0};
  mutable common::Mutex mu_;
  uint64_t seq_ VANTOR_GUARDED_BY(mu_) = 0;
  uint64_t next_watch_ VANTOR_GUARDED_BY(mu_) = 1;
  std::deque<std::shared_ptr<const Exchange>> ring_ VANTOR_GUARDED_BY(mu_);
  std::map<uint64_t, std::shared_ptr<Watcher>> watches_ VANTOR_GUARDED_BY(mu_);
};

// The captures of a driver's tables, made on first use and kept for the
// driver's life.
class CaptureHub {
 public:
  explicit CaptureHub(CaptureOptions opts) : opts_(opts) {}
  std::shared_ptr<TrafficCapture> For(const std::string& table);
  const CaptureOptions& options() const { return opts_; }

 private:
  const CaptureOptions opts_;
  common::Mutex mu_;
  std::map<std::string, std::shared_ptr<TrafficCapture>> captures_ VANTOR_GUARDED_BY(mu_);
};

}  // namespace vantor::driver
