/*
 * Keeps context values and numeric data points in Redis, with every command going through one
 * shared RedisClient. NewRedisStore builds the store, which hands out a context store per project
 * and table and owns a single point cache. Context values travel as tagged CBOR through
 * EncodeContextValue and DecodeContextValue, data points as decimal text. A cache update reads its
 * keys, lets the caller's step compute new values and writes them with a script that succeeds only
 * if nothing changed in between, otherwise it starts over.
 */
#include "framework/state/redis_store.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "common/blocking.h"

#include "common/format.h"

namespace vantor::framework::state {

namespace {

// Keys are this prefix, project, table and key joined by colons, as in
// "vantor:ctx:shop:orders:42". Cache keys start differently, so the scan in Entries does not meet
// them.
constexpr std::string_view kCtxPrefix = "vantor:ctx:";
constexpr std::string_view kCachePrefix = "vantor:cache:";

// Attempts of one value cache update while other processes keep changing
// the same data points (updates within one process take turns first).
constexpr int kCacheAttempts = 64;

// The pause after a lost compare-and-set: random, and growing with each loss
// up to a cap. Without it the loser's read keeps landing just before the
// winner's next write, and one process can lose every attempt while the
// other's updates follow each other back to back.
std::chrono::microseconds ConflictPause(int attempt) {
  // One generator per thread needs no lock, and separate seeds keep competing processes from
  // pausing in step.
  thread_local std::minstd_rand rng{std::random_device{}()};
  // The cap is 50 us at attempt 0, 3200 at attempt 6, and 6400 cut to 5000 from attempt 7 on.
  // Limiting the shift to 7 keeps it from overflowing at high attempt numbers.
  const int64_t cap = std::min<int64_t>(int64_t{50} << std::min(attempt, 7), 5000);
  return std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, cap)(rng));
}

// Updates of the same data points within this process take turns, so that
// only other processes can make a compare-and-set fail.
constexpr size_t kCacheStripes = 64;

// Stores ARGV[n+i] under KEYS[i] when every KEYS[i] still holds ARGV[i]
// ("" standing for no value; an empty new value leaves the key as it is).
constexpr std::string_view kCompareAndSet = R"lua(
local n = #KEYS
for i = 1, n do
  local cur = redis.call('GET', KEYS[i])
  if cur == false then cur = '' end
  if cur ~= ARGV[i] then return 0 end
end
for i = 1, n do
  local v = ARGV[n + i]
  if v ~= '' then redis.call('SET', KEYS[i], v) end
end
return 1
)lua";

// The view points into the reply, so it must not outlive it.
std::string_view Str(const redisReply* r) { return std::string_view(r->str, r->len); }

// to_chars gives the shortest text that reads back as the same double, whatever the locale, so
// ParseFloat loses nothing. The longest double fits well within 32 characters.
std::string FloatText(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A missing key gives an empty optional, which stays distinct from a stored 0. Trailing text such
// as "1.5x" is an error.
common::Result<std::optional<double>> ParseFloat(const redisReply* r) {
  if (r->type == REDIS_REPLY_NIL) return std::optional<double>();
  if (r->type != REDIS_REPLY_STRING) return common::Error("状态存储: 数据点缓存值无效");
  double v = 0;
  auto s = Str(r);
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return common::Errorf("状态存储: 数据点缓存值无效: %s", std::string(s));
  }
  return std::optional<double>(v);
}

// Takes the result by value, which keeps the reply alive while Str's view into it is decoded. A
// missing key is a success with an empty optional, not an error.
common::Result<std::optional<ContextValue>> ValueOf(common::Result<RedisClient::Reply> r) {
  VANTOR_RETURN_IF_ERROR(r);
  const redisReply* reply = r->get();
  if (reply->type == REDIS_REPLY_NIL) return std::optional<ContextValue>();
  if (reply->type != REDIS_REPLY_STRING) return common::Error("状态存储: Redis 返回了意外的类型");
  auto v = DecodeContextValue(Str(reply));
  VANTOR_RETURN_IF_ERROR(v);
  return std::optional<ContextValue>(std::move(*v));
}

class RedisContextStore final : public ContextStore {
 public:
  RedisContextStore(std::shared_ptr<RedisClient> client, std::string prefix, ContextLimits limits)
      : client_(std::move(client)), prefix_(std::move(prefix)), limits_(limits) {}

  common::Error Put(const common::Context& ctx, const std::string& key,
                    const ContextValue& value) override {
    // Command takes string views, so the key, value and time-out texts are kept in locals that
    // outlive the call.
    std::string k = prefix_ + key;
    std::string v = EncodeContextValue(value);
    const std::string ms = std::to_string(limits_.TTL.count());
    // PX counts in milliseconds. Each Put restarts the expiry, and one without PX also clears an
    // expiry the key had before.
    auto r = limits_.TTL.count() > 0
                 ? client_->Command(ctx, RedisOp::Put, {"SET", k, v, "PX", ms})
                 : client_->Command(ctx, RedisOp::Put, {"SET", k, v});
    return r.ok() ? common::Error() : r.error();
  }

  common::Result<bool> ContainsKey(const common::Context& ctx, const std::string& key) override {
    std::string k = prefix_ + key;
    auto r = client_->Command(ctx, RedisOp::ContainsKey, {"EXISTS", k});
    VANTOR_RETURN_IF_ERROR(r);
    return (*r)->type == REDIS_REPLY_INTEGER && (*r)->integer > 0;
  }

  common::Result<std::optional<ContextValue>> Get(const common::Context& ctx,
                                                  const std::string& key) override {
    // GET does not renew the expiry, so a value's lifetime runs from its last Put.
    std::string k = prefix_ + key;
    return ValueOf(client_->Command(ctx, RedisOp::Get, {"GET", k}));
  }

  common::Error Remove(const common::Context& ctx, const std::string& key) override {
    std::string k = prefix_ + key;
    // DEL on a missing key answers 0, which is no error, so removing twice succeeds.
    auto r = client_->Command(ctx, RedisOp::Remove, {"DEL", k});
    return r.ok() ? common::Error() : r.error();
  }

  common::Result<std::optional<ContextValue>> GetAndRemove(const common::Context& ctx,
                                                           const std::string& key) override {
    std::string k = prefix_ + key;
    // GETDEL reads and deletes in one atomic step, so of two callers racing for a key only one
    // receives the value.
    return ValueOf(client_->Command(ctx, RedisOp::GetAndRemove, {"GETDEL", k}));
  }

  common::Result<std::map<std::string, ContextValue>> Entries(const common::Context& ctx) override {
    // The prefix as a SCAN pattern: glob characters escaped.
    std::string pattern;
    // Without the escaping a project named "a*b" would also match the keys of "axb".
    for (char c : prefix_) {
      if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern.push_back('\\');
      pattern.push_back(c);
    }
    pattern += "*";
    std::map<std::string, ContextValue> out;
    std::string cursor = "0";
    // A page may be empty while the scan goes on, so only a returned cursor of "0" ends it. The
    // result is no snapshot: keys written during the scan may or may not appear.
    do {
      auto r = client_->Command(ctx, RedisOp::Entries,
                                {"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
      VANTOR_RETURN_IF_ERROR(r);
      const redisReply* reply = r->get();
      if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
        return common::Error("状态存储: Redis 返回了意外的类型");
      }
      // Copied out because the reply is freed at the end of this pass, while the cursor is needed
      // for the next.
      cursor = std::string(Str(reply->element[0]));
      const redisReply* keys = reply->element[1];
      for (size_t i = 0; i < keys->elements; ++i) {
        std::string k(Str(keys->element[i]));
        auto v = ValueOf(client_->Command(ctx, RedisOp::Entries, {"GET", k}));
        VANTOR_RETURN_IF_ERROR(v);
        // A key that expired or was removed since the SCAN reads as missing and is skipped. SCAN
        // may report a key twice; emplace then keeps the first value.
        if (*v) out.emplace(k.substr(prefix_.size()), std::move(**v));
      }
    } while (cursor != "0");
    return out;
  }

 private:
  std::shared_ptr<RedisClient> client_;
  const std::string prefix_;
  const ContextLimits limits_;
};

class RedisPointCache final : public PointCache {
 public:
  RedisPointCache(std::shared_ptr<RedisClient> client, std::string prefix)
      : client_(std::move(client)), prefix_(std::move(prefix)) {}

  // Calls step(i, value) for each index in order and stores the results as one unit. After a lost
  // compare-and-set the calls begin again at index 0 with fresh values, so step must be repeatable
  // and must not build on what an earlier attempt left behind.
  common::Error Update(const common::Context& ctx, const std::vector<std::string>& keys,
                       const Step& step) override {
    if (keys.empty()) return {};
    // A set, because two keys can fall on the same stripe and locking a std::mutex twice from one
    // thread is not allowed. Its ascending order is the same for all updates.
    std::set<size_t> stripes;
    for (const auto& k : keys) stripes.insert(std::hash<std::string>{}(k) % kCacheStripes);
    std::vector<std::unique_lock<std::mutex>> turns;
    {
      common::BlockingRegion waiting;
      for (size_t s : stripes) turns.emplace_back(stripes_[s]);  // in order: no deadlock
    }
    // The distinct keys in order of first appearance.
    std::vector<std::string> distinct;
    // Maps each unprefixed key to its place in distinct: keys {a, b, a} give a = 0 and b = 1, so
    // MGET asks for two values.
    std::map<std::string, size_t> slot;
    for (const auto& k : keys) {
      if (slot.emplace(k, distinct.size()).second) distinct.push_back(prefix_ + k);
    }
    std::vector<std::string_view> mget{"MGET"};
    // These views point into distinct, which must not change from here on, since mget is reused by
    // each attempt.
    for (const auto& k : distinct) mget.push_back(k);
    for (int attempt = 0; attempt < kCacheAttempts; ++attempt) {
      auto read = client_->Command(ctx, RedisOp::CacheRead, mget);
      VANTOR_RETURN_IF_ERROR(read);
      const redisReply* reply = read->get();
      if (reply->type != REDIS_REPLY_ARRAY || reply->elements != distinct.size()) {
        return common::Error("状态存储: Redis 返回了意外的类型");
      }
      std::vector<std::string> expected(distinct.size());
      std::vector<std::optional<double>> current(distinct.size());
      for (size_t i = 0; i < distinct.size(); ++i) {
        auto v = ParseFloat(reply->element[i]);
        VANTOR_RETURN_IF_ERROR(v);
        current[i] = *v;
        // The stored text is kept as it came, since the script compares strings: a value stored as
        // "1.0" would never match a reformatted "1". A missing key stays "", as the script
        // expects.
        if (reply->element[i]->type == REDIS_REPLY_STRING) {
          expected[i] = std::string(Str(reply->element[i]));
        }
      }
      std::vector<std::string> next(distinct.size());
      bool writes = false;
      // A repeated key sees the result of its earlier step. With keys {a, a}, a stored 5 and a
      // step that adds 1, the second call gets 6 and only "7" is written.
      for (size_t i = 0; i < keys.size(); ++i) {
        size_t s = slot[keys[i]];
        // An empty result leaves the value alone, so next stays "" and the script skips that key.
        if (std::optional<double> v = step(i, current[s])) {
          current[s] = *v;
          next[s] = FloatText(*v);
          writes = true;
        }
      }
      // Only reads: the values were consistent when MGET took them.
      if (!writes) return {};
      // The order must match the script: key count, keys, expected texts, new texts. Two keys give
      // "2", k0, k1, e0, e1, v0, v1, so ARGV[n + i] is the new value of KEYS[i]. Keys that were
      // only read are compared too, because the results may depend on them.
      std::vector<std::string_view> eval{"EVAL", kCompareAndSet};
      std::string n = std::to_string(distinct.size());
      eval.push_back(n);
      for (const auto& k : distinct) eval.push_back(k);
      for (const auto& e : expected) eval.push_back(e);
      for (const auto& v : next) eval.push_back(v);
      auto cas = client_->Command(ctx, RedisOp::CacheWrite, eval);
      VANTOR_RETURN_IF_ERROR(cas);
      // 1 means that everything was stored. 0 means that some key had changed and nothing was
      // written, so the next attempt reads again.
      if ((*cas)->type == REDIS_REPLY_INTEGER && (*cas)->integer == 1) return {};
      common::BlockingRegion waiting;
      if (!ctx.WaitFor(ConflictPause(attempt))) return ctx.Err();
    }
    return common::Errorf("状态存储: 数据点缓存更新冲突, %d 次尝试后放弃", kCacheAttempts);
  }

  common::Result<std::optional<double>> Get(const common::Context& ctx,
                                            const std::string& key) override {
    // Takes no stripe lock: a single GET is atomic and returns the value from before or after a
    // concurrent update.
    std::string k = prefix_ + key;
    auto r = client_->Command(ctx, RedisOp::CacheRead, {"GET", k});
    VANTOR_RETURN_IF_ERROR(r);
    return ParseFloat(r->get());
  }

 private:
  std::shared_ptr<RedisClient> client_;
  const std::string prefix_;
  // Unrelated keys may hash to the same stripe, which costs them some waiting but does not affect
  // the result.
  std::array<std::mutex, kCacheStripes> stripes_;
};

class RedisStore final : public StateStore {
 public:
  // The cache is built from the members and not from the parameters, which are already moved from.
  // This relies on cache_ being declared after client_ and project_.
  RedisStore(std::shared_ptr<RedisClient> client, std::string project, ContextLimits limits)
      : client_(std::move(client)),
        project_(std::move(project)),
        limits_(limits),
        cache_(client_, std::string(kCachePrefix) + project_ + ":") {}
  std::string Kind() const override { return "redis"; }
  // The project in the key is the caller's argument, whereas the point cache uses the project the
  // store was built with.
  std::unique_ptr<ContextStore> NewContextStore(const std::string& project,
                                                const std::string& table) override {
    return std::make_unique<RedisContextStore>(
        client_, std::string(kCtxPrefix) + project + ":" + table + ":", limits_);
  }
  PointCache& cacheValue() override { return cache_; }

 private:
  std::shared_ptr<RedisClient> client_;
  const std::string project_;
  const ContextLimits limits_;
  RedisPointCache cache_;
};

}  // namespace

// The first byte tells the cases apart, so the text is never empty: "u" alone for undefined, "c"
// followed by CBOR for data. The number 1 becomes "c" and the byte 0x01.
std::string EncodeContextValue(const ContextValue& v) {
  if (v.undefined) return "u";
  std::vector<uint8_t> cbor = common::Json::to_cbor(v.data);
  std::string out = "c";
  out.append(reinterpret_cast<const char*>(cbor.data()), cbor.size());
  return out;
}

namespace {

// CBOR has one kind of non-negative integer: give back the signed kind the
// host values use wherever it fits.
void SignedIntegers(common::Json& j) {
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    // A signed 7 comes back from CBOR as unsigned and is turned back here. Values above the int64
    // maximum stay unsigned, as the cast would make them negative.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      j = static_cast<int64_t>(u);
    }
  } else if (j.is_array() || j.is_object()) {
    for (auto& v : j) SignedIntegers(v);
  }
}

}  // namespace

common::Result<ContextValue> DecodeContextValue(std::string_view bytes) {
  ContextValue v;
  if (bytes == "u") {
    v.undefined = true;
    return v;
  }
  if (bytes.empty() || bytes.front() != 'c') return common::Error("状态存储: 数据格式无效");
  bytes.remove_prefix(1);
  // The flags ask for strict parsing without exceptions: leftover bytes count as an error, and a
  // failure shows up as a discarded value, tested next.
  v.data = common::Json::from_cbor(bytes.begin(), bytes.end(), true, false);
  if (v.data.is_discarded()) return common::Error("状态存储: 数据格式无效");
  SignedIntegers(v.data);
  return v;
}

std::shared_ptr<StateStore> NewRedisStore(std::shared_ptr<RedisClient> client, std::string project,
                                          ContextLimits limits) {
  return std::make_shared<RedisStore>(std::move(client), std::move(project), limits);
}

}  // namespace vantor::framework::state
