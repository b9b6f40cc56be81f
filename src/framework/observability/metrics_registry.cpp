/*
 * Keeps metric families, callbacks that produce further families, and readiness checks, and
 * gathers them on demand. Rendering copies the callbacks under one mutex, runs them without it,
 * then merges and sorts the result for the text serializer; readiness works the same way over the
 * checks. A second, shared lock is held during such a pass so that removing a registration can
 * wait until its function has stopped. Where both locks are needed, the shared one is taken before
 * the mutex. Registrations hold the state weakly, so they may outlive the registry.
 */
#include "framework/observability/metrics_registry.h"

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantor::framework::metrics {

struct Registration::State {
  prometheus::Registry families;  // counters and gauges; safe for concurrent use
  mutable common::Mutex mu;
  std::map<std::string, prometheus::Family<Counter>*> counters VANTOR_GUARDED_BY(mu);
  std::map<std::string, prometheus::Family<Gauge>*> gauges VANTOR_GUARDED_BY(mu);
  std::map<std::string, std::unique_ptr<HistogramFamily>> histos VANTOR_GUARDED_BY(mu);
  // One sequence numbers both sources and checks, so an id occurs in at most one of the two maps.
  // It starts at 1 because 0 marks an empty registration.
  uint64_t next_id VANTOR_GUARDED_BY(mu) = 1;
  std::map<uint64_t, Source> sources VANTOR_GUARDED_BY(mu);
  std::map<uint64_t, std::pair<std::string, Check>> checks VANTOR_GUARDED_BY(mu);
  // Held shared while sources and checks run, exclusively while one is
  // removed: once a registration is gone, its function is not running and
  // never runs again.
  common::SharedMutex calls;

  void Remove(uint64_t id);
};

namespace {

// The registry state whose sources or checks this thread is running, if any.
thread_local const void* t_running = nullptr;

// Marks this thread as running the functions of `state` for the scope.
class RunningCalls {
 public:
  explicit RunningCalls(const void* state) : previous_(t_running) { t_running = state; }
  // Puts back the earlier value, not null, so that a pass nested in another leaves the outer one
  // marked.
  ~RunningCalls() { t_running = previous_; }
  RunningCalls(const RunningCalls&) = delete;
  RunningCalls& operator=(const RunningCalls&) = delete;

 private:
  const void* previous_;
};

}  // namespace

void Registration::State::Remove(uint64_t id) {
  // A removal from inside one of this registry's functions (the last owner
  // of something registered, let go in a check) cannot wait for the calls
  // to end, one of them being its own caller: it only takes the
  // registration out, so that it never runs again.
  auto take_out = [&] {
    common::MutexLock lock(mu);
    sources.erase(id);
    // The caller doesn't know which kind the id belongs to; erasing an absent key does nothing.
    checks.erase(id);
  };
  // Taking the lock exclusively here would deadlock, since this thread already holds it shared
  // further up the stack.
  if (t_running == this) {
    take_out();
    return;
  }
  // Blocks until every running pass has ended. The mutex must not be held while waiting, because a
  // pass needs it to copy its functions.
  common::WriterLock wait(calls);
  take_out();
}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Whatever this object held is removed first, which may wait for a running pass; otherwise the
    // old function would stay registered with no owner.
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Registration::~Registration() { Reset(); }

void Registration::Reset() {
  // Does nothing when the registry is already gone or the registration is empty, so repeated calls
  // are harmless.
  if (auto s = state_.lock(); s && id_ != 0) s->Remove(id_);
  state_.reset();
  id_ = 0;
}

Histogram::Histogram(const std::vector<double>& bounds) : bounds_(bounds) {
  // Bounds past the limit are dropped; values above the last one kept fall into the infinite
  // bucket.
  if (bounds_.size() > kMaxBuckets) bounds_.resize(kMaxBuckets);
}

void Histogram::Observe(double seconds) {
  // Finds the first bound not below the value, so bounds are inclusive and must be ascending. With
  // RunTimeBuckets, 0.003 and 0.005 both give index 3 (bound 0.005), and 12 gives index 14, the
  // slot after the last bound.
  size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  double ns = seconds * 1e9;
  // Zero, negative and non-finite values are counted in a bucket but leave the sum alone. The sum
  // is kept in whole nanoseconds, so 0.0025 adds 2500000.
  if (ns > 0 && std::isfinite(ns)) {
    sum_ns_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
  }
}

prometheus::ClientMetric Histogram::Collect() const {
  prometheus::ClientMetric m;
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    // Slots are stored separately but exported as running totals: counts 2, 0, 3 become 2, 2, 5.
    cumulative += counts_[i].load(std::memory_order_relaxed);
    m.histogram.bucket.push_back({cumulative, bounds_[i]});
  }
  cumulative += counts_[bounds_.size()].load(std::memory_order_relaxed);
  m.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
  // Taken from the buckets, so it agrees with the infinite bucket even while other threads
  // observe. The sum is read separately and may differ by observations in flight.
  m.histogram.sample_count = cumulative;
  m.histogram.sample_sum = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return m;
}

HistogramFamily::HistogramFamily(std::string name, std::string help, std::vector<double> bounds)
    : name_(std::move(name)), help_(std::move(help)), bounds_(std::move(bounds)) {}

Histogram& HistogramFamily::Add(const Labels& labels) {
  common::MutexLock lock(mu_);
  auto& child = children_[labels];
  // The histogram lives behind a pointer, so the returned reference stays valid as other label
  // sets are added. Equal labels share one histogram.
  if (!child) child = std::make_unique<Histogram>(bounds_);
  return *child;
}

prometheus::MetricFamily HistogramFamily::Collect() const {
  prometheus::MetricFamily f;
  f.name = name_;
  f.help = help_;
  f.type = prometheus::MetricType::Histogram;
  common::MutexLock lock(mu_);
  for (const auto& [labels, h] : children_) {
    prometheus::ClientMetric m = h->Collect();
    for (const auto& [k, v] : labels) m.label.push_back({k, v});
    f.metric.push_back(std::move(m));
  }
  return f;
}

Registry::Registry() : state_(std::make_shared<Registration::State>()) {}
Registry::~Registry() = default;

prometheus::Family<Counter>& Registry::Counters(const std::string& name, const std::string& help) {
  common::MutexLock lock(state_->mu);
  auto& f = state_->counters[name];
  // Only the first call for a name registers the family; later calls get the same one and their
  // help text is ignored.
  if (f == nullptr)
    f = &prometheus::BuildCounter().Name(name).Help(help).Register(state_->families);
  return *f;
}

prometheus::Family<Gauge>& Registry::Gauges(const std::string& name, const std::string& help) {
  common::MutexLock lock(state_->mu);
  auto& f = state_->gauges[name];
  if (f == nullptr) f = &prometheus::BuildGauge().Name(name).Help(help).Register(state_->families);
  return *f;
}

HistogramFamily& Registry::Histograms(const std::string& name, const std::string& help,
                                      const std::vector<double>& bounds) {
  common::MutexLock lock(state_->mu);
  auto& f = state_->histos[name];
  // The bounds, like the help text, count only on the first call for a name.
  if (!f) f = std::make_unique<HistogramFamily>(name, help, bounds);
  return *f;
}

Registration Registry::AddSource(Source source) {
  common::MutexLock lock(state_->mu);
  uint64_t id = state_->next_id++;
  state_->sources.emplace(id, std::move(source));
  return Registration(state_, id);
}

Registration Registry::AddCheck(std::string name, Check check) {
  common::MutexLock lock(state_->mu);
  uint64_t id = state_->next_id++;
  state_->checks.emplace(id, std::make_pair(std::move(name), std::move(check)));
  return Registration(state_, id);
}

std::string Registry::Render() const { return prometheus::TextSerializer().Serialize(Collect()); }

std::vector<prometheus::MetricFamily> Registry::Collect() const {
  // Must come before the copy below: a source removed between copying and running could otherwise
  // still be called after its owner had gone.
  common::ReaderLock calls(state_->calls);
  RunningCalls running(state_.get());
  std::vector<prometheus::MetricFamily> all = state_->families.Collect();
  std::vector<Source> sources;
  {
    common::MutexLock lock(state_->mu);
    for (const auto& [name, h] : state_->histos) all.push_back(h->Collect());
    for (const auto& [id, s] : state_->sources) sources.push_back(s);
  }
  // Sources run outside the lock: they read their components' state and
  // must not hold up lookups of families.
  for (const auto& s : sources) {
    for (auto& f : s()) all.push_back(std::move(f));
  }
  // Families of the same name from several sources (one per table, say)
  // are written as one family.
  std::vector<prometheus::MetricFamily> merged;
  std::map<std::string, size_t> index;
  for (auto& f : all) {
    // The index is the position the family is about to take in the merged list. If two sources
    // each return a family "x" with one metric, the first is moved in whole and the second only
    // adds its metric, so the first one's help and type stand.
    auto [it, fresh] = index.emplace(f.name, merged.size());
    if (fresh) {
      merged.push_back(std::move(f));
    } else {
      auto& into = merged[it->second].metric;
      for (auto& m : f.metric) into.push_back(std::move(m));
    }
  }
  std::sort(merged.begin(), merged.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return merged;
}

Readiness Registry::Ready() const {
  common::ReaderLock calls(state_->calls);
  RunningCalls running(state_.get());
  std::vector<std::pair<std::string, Check>> checks;
  {
    common::MutexLock lock(state_->mu);
    for (const auto& [id, c] : state_->checks) checks.push_back(c);
  }
  Readiness r;
  for (const auto& [name, check] : checks) {
    // A check returns a reason when it fails and nothing when it passes. All of them run even
    // after a failure, so the reasons are complete and in order of registration.
    if (auto why = check()) {
      r.ready = false;
      r.reasons.push_back(name + ": " + *why);
    }
  }
  return r;
}

namespace {

// A family of one value per label set; `set` stores a value in its metric.
prometheus::MetricFamily ValueFamily(std::string name, std::string help,
                                     prometheus::MetricType type,
                                     std::vector<std::pair<Labels, double>> values,
                                     void (*set)(prometheus::ClientMetric&, double)) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  // Each pair becomes its own metric; repeated label sets are not combined.
  for (auto& [labels, v] : values) {
    prometheus::ClientMetric m;
    for (const auto& [k, val] : labels) m.label.push_back({k, val});
    set(m, v);
    f.metric.push_back(std::move(m));
  }
  return f;
}

}  // namespace

prometheus::MetricFamily GaugeFamily(std::string name, std::string help,
                                     std::vector<std::pair<Labels, double>> values) {
  return ValueFamily(std::move(name), std::move(help), prometheus::MetricType::Gauge,
                     std::move(values),
                     [](prometheus::ClientMetric& m, double v) { m.gauge.value = v; });
}

prometheus::MetricFamily CounterFamily(std::string name, std::string help,
                                       std::vector<std::pair<Labels, double>> values) {
  return ValueFamily(std::move(name), std::move(help), prometheus::MetricType::Counter,
                     std::move(values),
                     [](prometheus::ClientMetric& m, double v) { m.counter.value = v; });
}

const std::vector<double>& RunTimeBuckets() {
  // Upper bounds in seconds, ascending as the bucket search requires. Built once, on first use,
  // and shared by reference.
  static const std::vector<double> b = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                        0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  return b;
}

}  // namespace vantor::framework::metrics
