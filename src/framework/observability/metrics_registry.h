// The process's operating figures and readiness, exposed in the Prometheus
// text format on the metrics listener (see server.h).
//
// A `Registry` holds three kinds of things:
//  - metric families (counters, gauges, histograms) whose values components
//    update as work happens; a labelled value is looked up once (under the
//    family's lock) and the returned reference is then updated lock-free;
//  - sources: functions that produce figures at scrape time from state a
//    component already keeps (pool sizes, connection state), so that nothing
//    extra runs on the component's own paths;
//  - readiness checks: functions that say why the process is not ready to
//    take work, or nothing when it is.
// Sources and checks are registered with a `Registration` that removes them
// when destroyed (waiting for a running call of them to end: afterwards they
// are never called again); a registration may outlive its registry. A
// source or check must not register or remove anything itself.
//
// The registry is built by the process entry and handed to the components
// that count (the application, the driver); there is no process-wide one.
// All operations are safe for concurrent use by many threads.
#pragma once

#include "common/mutex.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantor::framework::metrics {

using Counter = prometheus::Counter;
using Gauge = prometheus::Gauge;
using Labels = std::map<std::string, std::string>;

// A histogram whose observations are lock-free: each bucket is an atomic
// count (the Prometheus library's own histogram takes a lock per
// observation). Values are in seconds.
class Histogram {
 public:
  static constexpr size_t kMaxBuckets = 24;
  explicit Histogram(const std::vector<double>& bounds);
  void Observe(double seconds);
  prometheus::ClientMetric Collect() const;

 private:
  std::vector<double> bounds_;                                   // ascending upper bounds
  std::array<std::atomic<uint64_t>, kMaxBuckets + 1> counts_{};  // per bucket, +Inf last
  std::atomic<uint64_t> sum_ns_{0};                              // sum of observations in ns
};

class HistogramFamily {
 public:
  HistogramFamily(std::string name, std::string help, std::vector<double> bounds);
  // The histogram with these labels, created on first use.
  Histogram& Add(const Labels& labels);
  prometheus::MetricFamily Collect() const;

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<double> bounds_;
  mutable common::Mutex mu_;
  std::map<Labels, std::unique_ptr<Histogram>> children_ VANTOR_GUARDED_BY(mu_);  // never removed
};

// Why the process is not ready, or nothing.
using Check = std::function<std::optional<std::string>()>;
// Figures produced at scrape time.
using Source = std::function<std::vector<prometheus::MetricFamily>()>;

// Keeps a source or check registered while alive.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&& other) noexcept;
  ~Registration();
  void Reset();
  bool Registered() const { return id_ != 0; }

 private:
  friend class Registry;
  struct State;
  Registration(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<State> state_;
  uint64_t id_ = 0;
};

// The outcome of the readiness checks.
struct Readiness {
  bool ready = true;
  std::vector<std::string> reasons;  // one per failing check, "name: reason"
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The family of this name, created on first use. Asking again for the
  // same name returns the same family.
  prometheus::Family<Counter>& Counters(const std::string& name, const std::string& help);
  prometheus::Family<Gauge>& Gauges(const std::string& name, const std::string& help);
  HistogramFamily& Histograms(const std::string& name, const std::string& help,
                              const std::vector<double>& bounds);

  [[nodiscard]] Registration AddSource(Source source);
  // `name` prefixes the reason in the readiness answer.
  [[nodiscard]] Registration AddCheck(std::string name, Check check);

  // Every family and source in the Prometheus text exposition format.
  std::string Render() const;
  // The same figures as values, one family per name, sorted by name.
  std::vector<prometheus::MetricFamily> Collect() const;
  Readiness Ready() const;

 private:
  std::shared_ptr<Registration::State> state_;
};

// A gauge family with one value per label set, for sources.
prometheus::MetricFamily GaugeFamily(std::string name, std::string help,
                                     std::vector<std::pair<Labels, double>> values);

// The same for a counter kept by the component itself.
prometheus::MetricFamily CounterFamily(std::string name, std::string help,
                                       std::vector<std::pair<Labels, double>> values);

// The bounds of the script run time histogram, in seconds.
const std::vector<double>& RunTimeBuckets();

}  // namespace vantor::framework::metrics
