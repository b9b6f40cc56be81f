/*
 * Runs Redis commands over pooled hiredis connections and tracks whether the server answers. A
 * command leases a connection through Acquire, sends, and hands it back through Release; a failure
 * that is not just a stale pooled connection goes to MarkDown, which empties the pool and wakes
 * Redial. Redial dials until it succeeds, puts that connection in the pool and lets calls through
 * again. The pool, the open count and the up flag share mu_, which is released before dialling.
 * Unreachable, Release and MarkDown lock mu_ themselves, so callers must not hold it.
 */
#include "framework/state/redis_client.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <charconv>
#include <cstring>

#include "common/blocking.h"
#include "common/format.h"
#include "logger/logger.h"

namespace vantor::framework::state {

namespace {

const char* OpName(RedisOp op) {
  switch (op) {
    case RedisOp::Put:
      return "put";
    case RedisOp::ContainsKey:
      return "containsKey";
    case RedisOp::Get:
      return "get";
    case RedisOp::Remove:
      return "remove";
    case RedisOp::GetAndRemove:
      return "getAndRemove";
    case RedisOp::Entries:
      return "entries";
    case RedisOp::CacheRead:
      return "cacheRead";
    case RedisOp::CacheWrite:
      return "cacheWrite";
  }
  return "other";
}

const std::vector<double>& CallBuckets() {
  static const std::vector<double> b{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                     0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};
  return b;
}

// Splits into whole seconds and the rest in microseconds, as hiredis wants: 2500 ms gives tv_sec 2
// and tv_usec 500000.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

common::Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    int v = 0;
    // Two characters must follow the percent sign: in "%41" i is 0 and 2 < 3, so it is read as
    // 'A', while "%4" is an error.
    if (i + 2 >= s.size()) return common::Error("无效的百分号编码");
    auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    if (r.ec != std::errc() || r.ptr != s.data() + i + 3) return common::Error("无效的百分号编码");
    out.push_back(static_cast<char>(v));
    i += 2;
  }
  return out;
}

// Whether a failed round trip may be retried on a fresh connection: the
// server closed an idle pooled connection (not a time-out).
bool Stale(const redisContext* c) {
  if (c->err == REDIS_ERR_EOF) return true;
  if (c->err != REDIS_ERR_IO) return false;
  // hiredis reports these cases only as REDIS_ERR_IO, so the system's error text decides:
  // "Connection reset by peer" and "Broken pipe" match. Any other I/O error counts as an outage,
  // not as a stale connection.
  return std::strstr(c->errstr, "reset") != nullptr || std::strstr(c->errstr, "pipe") != nullptr;
}

const common::Context& LogCtx() {
  static const common::Context ctx =
      logger::NewModuleContext(common::Context::Background(), "状态存储");
  return ctx;
}

}  // namespace

std::string RedisEndpoint::Address() const {
  // A colon in the host means an IPv6 address, which needs brackets to keep its own colons apart
  // from the port: "::1" with port 6379 gives "[::1]:6379".
  if (Host.find(':') != std::string::npos) return common::Sprintf("[%s]:%d", Host, Port);
  return common::Sprintf("%s:%d", Host, Port);
}

std::string RedisEndpoint::Masked() const {
  std::string out = "redis://";
  if (!User.empty() || !Password.empty()) {
    out += User;
    if (!Password.empty()) out += ":" + logger::Mask(Password);
    out += "@";
  }
  out += Address();
  if (DB != 0) out += "/" + std::to_string(DB);
  return out;
}

// Cuts the URL from the outside in: scheme, then the path after the first '/', then the user info
// before the last '@', then host and port. Parts that are absent keep the defaults of
// RedisEndpoint. A '/' inside a password has to be written as %2F, since the first slash ends the
// server part.
common::Result<RedisEndpoint> ParseRedisURL(std::string_view url) {
  auto bad = [&](const char* why) {
    return common::Errorf("state.store 无效 (redis://[user:password@]host:port[/db]): %s", why);
  };
  constexpr std::string_view kScheme = "redis://";
  if (url.substr(0, kScheme.size()) != kScheme) return bad("不是 redis:// 地址");
  std::string_view rest = url.substr(kScheme.size());
  RedisEndpoint ep;
  std::string_view path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  // The last '@' separates the user info, so an unescaped '@' in a password stays part of it.
  // Below, the first ':' splits user from password, so a password may hold further colons.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string_view user = userinfo, pass;
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      pass = userinfo.substr(colon + 1);
    }
    // Decoding comes after splitting, so an escaped separator is plain text: "a%3Ab:c" gives user
    // "a:b" and password "c".
    auto u = PercentDecode(user);
    auto p = PercentDecode(pass);
    if (!u.ok() || !p.ok()) return bad("用户名或密码的百分号编码无效");
    ep.User = *u;
    ep.Password = *p;
  }
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("主机地址无效");
    // For "[::1]:6380" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // the port text is "6380".
    ep.Host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("主机地址无效");
      port = rest.substr(1);
    }
  } else {
    size_t colon = rest.rfind(':');
    // Without a colon, substr with npos takes the whole text: "db1" gives host "db1" and leaves
    // the port at 6379.
    ep.Host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (ep.Host.empty()) return bad("缺少主机");
  if (!port.empty()) {
    auto r = std::from_chars(port.data(), port.data() + port.size(), ep.Port);
    // The number must use up the whole text, so "6379x" is refused instead of being read as 6379.
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || ep.Port <= 0 ||
        ep.Port > 65535) {
      return bad("端口无效");
    }
  }
  if (!path.empty()) {
    auto r = std::from_chars(path.data(), path.data() + path.size(), ep.DB);
    if (r.ec != std::errc() || r.ptr != path.data() + path.size() || ep.DB < 0) {
      return bad("数据库编号无效");
    }
  }
  return ep;
}

void RedisClient::ReplyFree::operator()(redisReply* r) const { freeReplyObject(r); }

RedisClient::RedisClient(RedisOptions opts, metrics::Registry* registry) : opts_(std::move(opts)) {
  if (registry != nullptr) {
    auto& calls = registry->Counters("vantor_state_calls_total",
                                     "Calls to the shared state store (Redis), by operation.");
    auto& failures = registry->Counters(
        "vantor_state_failures_total",
        "Calls to the shared state store that failed (unreachable, time-out, error reply).");
    auto& seconds = registry->Histograms(
        "vantor_state_call_seconds", "Time of one call to the shared state store.", CallBuckets());
    // figures_ is indexed by the numeric value of RedisOp, here and in Command, so kRedisOps must
    // match the number of enumerators. Without a registry the pointers stay null, which Command
    // checks before each use.
    for (size_t i = 0; i < kRedisOps; ++i) {
      metrics::Labels l{{"store", "redis"}, {"op", OpName(static_cast<RedisOp>(i))}};
      figures_[i] = {&calls.Add(l), &failures.Add(l), &seconds.Add(l)};
    }
    registrations_.push_back(registry->AddCheck("state", [this]() -> std::optional<std::string> {
      common::MutexLock lock(mu_);
      if (up_) return std::nullopt;
      return "redis " + opts_.Endpoint.Address() + " unreachable";
    }));
    registrations_.push_back(registry->AddSource([this] {
      return std::vector<prometheus::MetricFamily>{
          metrics::GaugeFamily("vantor_state_connected",
                               "Whether the shared state store (Redis) answers (1) or not (0).",
                               {{{{"store", "redis"}}, Up() ? 1.0 : 0.0}})};
    }));
  }
  // The first dial runs on the constructing thread, so construction can block while the server is
  // silent. The redialling task starts only after its outcome is recorded, so the two never dial
  // at the same time.
  auto first = Dial();
  if (first.ok()) {
    common::MutexLock lock(mu_);
    idle_.push_back(*first);
    open_ = 1;
  } else {
    MarkDown(first.error().Text());
  }
  redial_ = std::jthread([this](std::stop_token stop) { Redial(std::move(stop)); });
}

RedisClient::~RedisClient() {
  redial_.request_stop();
  // A stop request ends the task's waits but not a dial in progress, so the join may last until
  // that dial ends or times out.
  if (redial_.joinable()) redial_.join();
  // The registered callbacks use this object and lock mu_, so they are dropped while it is still
  // intact and before mu_ is taken below.
  registrations_.clear();
  common::MutexLock lock(mu_);
  for (redisContext* c : idle_) redisFree(c);
  idle_.clear();
}

bool RedisClient::Up() const {
  common::MutexLock lock(mu_);
  return up_;
}

bool RedisClient::WaitUp(std::chrono::milliseconds limit) const {
  common::UniqueMutexLock lock(mu_);
  return changed_.wait_for(lock, limit, [&]() VANTOR_REQUIRES(mu_) { return up_; });
}

common::Error RedisClient::Unreachable() const {
  common::MutexLock lock(mu_);
  return common::Errorf("状态存储不可用: Redis %s 无法连接, %s", opts_.Endpoint.Address(), reason_);
}

// Returns a connection that has logged in, selected its database and answered a PING, or an error
// with the connection already freed. It does not touch the pool or the open count: the caller adds
// the connection to both.
common::Result<redisContext*> RedisClient::Dial() const {
  common::BlockingRegion waiting;
  const RedisEndpoint& ep = opts_.Endpoint;
  redisContext* c = redisConnectWithTimeout(ep.Host.c_str(), ep.Port, ToTimeval(opts_.Timeout));
  if (c == nullptr) return common::Error("连接 Redis 失败: 内存不足");
  // The text is taken by value because errstr lives inside the context that is freed here.
  auto fail = [&](std::string why) -> common::Result<redisContext*> {
    redisFree(c);
    return common::Error(std::move(why));
  };
  // hiredis returns a context even when connecting failed, with err set, and it still has to be
  // freed.
  if (c->err != 0) return fail(c->errstr);
  redisSetTimeout(c, ToTimeval(opts_.Timeout));
  redisEnableKeepAlive(c);
  // Runs one set-up command and returns its error text; an empty text means success. A null reply
  // is a connection failure, described by errstr, while an error reply carries its own text.
  auto run = [&](std::vector<std::string> args) -> std::string {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (r == nullptr) return c->errstr;
    std::string err;
    if (r->type == REDIS_REPLY_ERROR) err = std::string(r->str, r->len);
    freeReplyObject(r);
    return err;
  };
  if (!ep.Password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    // Without a user name the form with only a password is sent, which logs in as Redis's default
    // user.
    if (!ep.User.empty()) auth.push_back(ep.User);
    auth.push_back(ep.Password);
    if (std::string e = run(auth); !e.empty()) return fail("AUTH: " + e);
  }
  if (ep.DB != 0) {
    if (std::string e = run({"SELECT", std::to_string(ep.DB)}); !e.empty()) {
      return fail("SELECT: " + e);
    }
  }
  // Proves that the server accepts commands: one that demands a password answers PING with an
  // error when none was sent.
  if (std::string e = run({"PING"}); !e.empty()) return fail("PING: " + e);
  return c;
}

// Prefers an idle connection, then dials if the limit allows, else waits and tries again from the
// top. The caller must give each lease back through Release, or its slot in open_ stays taken.
common::Result<RedisClient::Lease> RedisClient::Acquire() {
  common::UniqueMutexLock lock(mu_);
  // Set once, outside the loop, so being woken and losing the connection to another thread does
  // not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + opts_.Timeout;
  while (true) {
    if (!up_) {
      lock.Unlock();
      return Unreachable();
    }
    if (!idle_.empty()) {
      // Taking from the back reuses the connection returned last, which is the least likely to
      // have been closed for idleness.
      redisContext* c = idle_.back();
      idle_.pop_back();
      return Lease{c, true};
    }
    if (open_ < opts_.Connections) {
      // The slot is claimed before mu_ is released, so threads dialling at the same time cannot
      // together exceed the limit: with 15 of 16 open, one of them dials and the next one waits.
      ++open_;
      lock.Unlock();
      auto c = Dial();
      if (!c.ok()) {
        lock.Lock();
        --open_;
        changed_.notify_all();
        lock.Unlock();
        MarkDown(c.error().Text());
        return Unreachable();
      }
      return Lease{*c, false};
    }
    common::BlockingRegion waiting;
    ++lease_waiters_;
    const bool woken = changed_.wait_until(lock, deadline, [&]() VANTOR_REQUIRES(mu_) {
      // The server going down also ends the wait, so the next pass returns the outage error at
      // once instead of running to the deadline.
      return !up_ || !idle_.empty() || open_ < opts_.Connections;
    });
    --lease_waiters_;
    if (!woken) {
      return common::Errorf("状态存储: 等待 Redis 连接超时 (%d 个连接都在使用)", opts_.Connections);
    }
  }
}

void RedisClient::Release(redisContext* conn, bool healthy) {
  common::MutexLock lock(mu_);
  // A working connection that comes back during an outage is closed as well, so the pool stays
  // empty until Redial refills it.
  if (healthy && up_) {
    idle_.push_back(conn);
  } else {
    redisFree(conn);
    --open_;
  }
  if (lease_waiters_ > 0) changed_.notify_all();
}

void RedisClient::MarkDown(const std::string& reason) {
  std::vector<redisContext*> stale;
  {
    common::MutexLock lock(mu_);
    // Many calls can fail together; only the first changes the state and logs, and the others
    // return here.
    if (!up_) return;
    up_ = false;
    reason_ = reason;
    stale.swap(idle_);
    // Only idle connections leave the count now; leased ones leave it in Release. With 5 open and
    // 3 idle, open_ drops to 2.
    open_ -= stale.size();
    changed_.notify_all();
    down_.notify_all();
  }
  // Closing sockets and logging happen after mu_ is released, so other calls are not held up by
  // them.
  for (redisContext* c : stale) redisFree(c);
  logger::Default().WarnContext(LogCtx(), "状态存储: Redis %s 无法连接, 自动重连中, %s",
                                opts_.Endpoint.Address(), reason);
}

void RedisClient::Redial(std::stop_token stop) {
  common::UniqueMutexLock lock(mu_);
  while (!stop.stop_requested()) {
    // Returns false only when a stop was requested while the server is up, which ends the task.
    if (!down_.wait(lock, stop, [&]() VANTOR_REQUIRES(mu_) { return !up_; })) return;
    lock.Unlock();
    auto c = Dial();
    lock.Lock();
    if (c.ok()) {
      // The line comes before the calls it enables.
      lock.Unlock();
      logger::Default().InfoContext(LogCtx(), "状态存储: 已重新连接 Redis %s",
                                    opts_.Endpoint.Address());
      lock.Lock();
      idle_.push_back(*c);
      ++open_;
      up_ = true;
      reason_.clear();
      changed_.notify_all();
      continue;
    }
    reason_ = c.error().Text();
    // The pause between two dials while the server is away.
    down_.wait_for(lock, stop, opts_.RetryInterval, [] { return false; });
  }
}

common::Result<RedisClient::Reply> RedisClient::Command(const common::Context& ctx, RedisOp op,
                                                        const std::vector<std::string_view>& args) {
  const Figures& fig = figures_[static_cast<size_t>(op)];
  if (fig.calls) fig.calls->Increment();
  auto start = std::chrono::steady_clock::now();
  // Each way out passes through here, so a call is timed once, including its wait for a connection
  // and any retry. A context that was already done counts as a call and as a failure.
  auto done = [&](auto result) {
    if (fig.seconds) {
      fig.seconds->Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (!result.ok() && fig.failures) fig.failures->Increment();
    return result;
  };
  if (ctx.Done()) return done(common::Result<Reply>(ctx.Err()));
  std::vector<const char*> argv(args.size());
  std::vector<size_t> lens(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    // Lengths are passed along, so arguments may hold zero bytes and need no terminator. The views
    // must stay valid until Command returns, as a retry sends them again.
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  common::BlockingRegion waiting;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto lease = Acquire();
    if (!lease.ok()) return done(common::Result<Reply>(lease.error()));
    redisContext* c = lease->conn;
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (r != nullptr) {
      // The reply is a separate allocation, so the connection can serve others before the reply is
      // read. An error reply also leaves the connection usable, so it is returned as healthy and
      // the server is not marked down.
      Release(c, true);
      Reply reply(r);
      if (reply->type == REDIS_REPLY_ERROR) {
        return done(common::Result<Reply>(
            common::Errorf("状态存储: Redis 返回错误: %s", std::string(reply->str, reply->len))));
      }
      return done(common::Result<Reply>(std::move(reply)));
    }
    // Only a pooled connection can have gone stale while idle; a failure on a freshly dialled one
    // is taken as an outage. Both this test and the copy of errstr must come before Release, which
    // frees the context.
    bool retry = lease->reused && attempt == 0 && Stale(c);
    std::string why = c->errstr;
    Release(c, false);
    if (retry) continue;
    MarkDown(why);
    return done(common::Result<Reply>(Unreachable()));
  }
  return done(common::Result<Reply>(Unreachable()));
}

}  // namespace vantor::framework::state
