#include "driver/http/listener.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cerrno>
#include <future>
#include <thread>
#include <tuple>
#include <utility>

#include "common/cores.h"
#include "driver/http/connection.h"
#include "logger/logger.h"

namespace vantor::driver {

using namespace http_internal;

const common::Error& ErrServerClosed() {
  static const common::Error e("http: Server closed");
  return e;
}

namespace http_internal {

void ListenerState::Finish(common::Error err) {
  if (done_called) return;
  done_called = true;
  if (done) done(std::move(err));
}

void ListenerState::Accept(const std::shared_ptr<ListenerState>& self) {
  if (closing.load()) return Finish(ErrServerClosed());
  if (paused_hint.load()) return;
  // Connections go to the loops in turn; each stays on its loop for good.
  EventLoop* loop = loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()].get();
  acceptor->async_accept(loop->context(), [self, loop](beast::error_code ec, tcp::socket sock) {
    self->OnAccept(self, ec, std::move(sock), loop);
  });
}

void ListenerState::MakeRoom() {
  std::vector<std::shared_ptr<Conn>> evict;
  {
    common::MutexLock lock(mu);
    if (!accept_paused || conns.size() <= opts.MaxConnections) return;
    evict = OldestUnservedLocked(1, nullptr);
  }
  Evict(std::move(evict));
}

void ListenerState::Resume(const std::shared_ptr<ListenerState>& self) {
  {
    common::MutexLock lock(mu);
    if (!accept_paused) return;
    accept_paused = false;
    paused_hint.store(false);
  }
  Accept(self);
}

void ListenerState::OnAccept(const std::shared_ptr<ListenerState>& self, beast::error_code ec,
                             tcp::socket sock, EventLoop* loop) {
  if (closing.load()) return Finish(ErrServerClosed());
  if (ec) {
    const int e = ec.value();
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      // Out of descriptors: make room and try again shortly.
      std::vector<std::shared_ptr<Conn>> evict;
      {
        common::MutexLock lock(mu);
        evict = OldestUnservedLocked(std::max<size_t>(1, conns.size() / 64), nullptr);
      }
      Evict(std::move(evict));
      retry->expires_after(std::chrono::milliseconds(10));
      retry->async_wait([self](beast::error_code wec) {
        if (wec != asio::error::operation_aborted) self->Accept(self);
      });
      return;
    }
    if (e == ECONNABORTED || e == EINTR || e == EPROTO || e == EAGAIN) return Accept(self);
    if (ec == asio::error::operation_aborted) return Finish(ErrServerClosed());
    return Finish(common::Errorf("accept tcp: %s", ec.message()));
  }
  auto c = std::make_shared<Conn>(self, *loop, std::move(sock));
  c->since.store(NowTicks());
  if (tls) c->tls_ctx = tls->Current();
  std::vector<std::shared_ptr<Conn>> evict;
  {
    common::MutexLock lock(mu);
    c->srv->mu.AssertHeld();  // c->srv is this listener
    c->pos = conns.insert(conns.end(), c.get());
    if (opts.Open) opts.Open->fetch_add(1, std::memory_order_relaxed);
    if (conns.size() > opts.MaxConnections) {
      // Over the limit: the connections waiting longest without being
      // served make room (a batch, so that a flood of connections that never
      // finish their request costs one scan per batch). When every other
      // connection is being served, accepting waits until one is done.
      evict = OldestUnservedLocked(std::max<size_t>(1, opts.MaxConnections / 64), c.get());
      if (evict.empty()) {
        accept_paused = true;
        paused_hint.store(true);
      }
    }
  }
  Evict(std::move(evict));
  loop->Post([c] { c->Start(); });
  Accept(self);
}

std::vector<std::shared_ptr<Conn>> ListenerState::OldestUnservedLocked(size_t n,
                                                                       const Conn* except) {
  // (still sending a request, waiting since, connection)
  std::vector<std::tuple<bool, int64_t, Conn*>> unserved;
  for (Conn* c : conns) {
    int s = c->state.load();
    if (c != except && (s == kReading || s == kIdle) && !c->evicting.load()) {
      unserved.emplace_back(s == kReading, c->since.load(), c);
    }
  }
  n = std::min(n, unserved.size());
  std::vector<std::shared_ptr<Conn>> out;
  if (n == 0) return out;
  std::nth_element(unserved.begin(), unserved.begin() + static_cast<ptrdiff_t>(n - 1),
                   unserved.end());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = std::get<2>(unserved[i])->weak_from_this().lock()) {
      c->evicting.store(true);
      out.push_back(std::move(c));
    }
  }
  return out;
}

void ListenerState::Evict(std::vector<std::shared_ptr<Conn>> conns) {
  for (auto& c : conns) {
    c->loop.Post([c] { c->Guard([&] { c->CloseIfNotServing(); }); });
  }
}

void ListenerState::ForEachConn(const std::function<void(const std::shared_ptr<Conn>&)>& fn) {
  std::vector<std::shared_ptr<Conn>> all;
  {
    common::MutexLock lock(mu);
    for (Conn* raw : conns) {
      if (auto c = raw->weak_from_this().lock()) all.push_back(std::move(c));
    }
  }
  for (auto& c : all) fn(c);
}

void ListenerState::Sweep(EventLoop& loop) {
  const int64_t now = NowTicks();
  std::vector<std::shared_ptr<Conn>> expired;
  {
    common::MutexLock lock(mu);
    for (Conn* c : conns) {
      if (&c->loop != &loop) continue;
      const int s = c->state.load(std::memory_order_relaxed);
      if ((s == kReading || s == kIdle || (s == kActive && c->writing)) && now >= c->deadline) {
        if (auto p = c->weak_from_this().lock()) expired.push_back(std::move(p));
      }
    }
  }
  for (auto& c : expired) c->Close();
}

void ListenerState::ArmSweep(const std::shared_ptr<ListenerState>& self, size_t i) {
  // A few checks per limit, at most one per second and at least 5 ms apart.
  auto period = std::min(opts.ReadTimeout, opts.IdleTimeout) / 4;
  period = std::clamp(period, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  asio::steady_timer& timer = *sweeps[i];
  timer.expires_after(period);
  timer.async_wait([self, i](beast::error_code ec) {
    if (ec || self->io_stopped.load()) return;
    self->Sweep(*self->loops[i]);
    // Certificates replaced on disk are taken up within a second or so.
    if (i == 0 && self->tls) self->tls->ReloadIfChanged();
    self->ArmSweep(self, i);
  });
}

}  // namespace http_internal

namespace {

// Submission slots of a loop's ring: the reads and writes one turn queues
// beyond it go in an extra system call.
constexpr unsigned kRingEntries = 1024;

void RaiseOpenFileLimit(size_t want) {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= want) return;
  rlim_t target = rl.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(rl.rlim_max, want);
  if (target <= rl.rlim_cur) return;
  rl.rlim_cur = target;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

HttpListener::HttpListener(std::shared_ptr<const Router> router, common::Context base,
                           ListenerOptions opts)
    : impl_(std::make_shared<ListenerState>()) {
  const size_t cores = common::Cores();
  if (opts.IoThreads == 0) opts.IoThreads = cores;
  if (opts.WorkThreads == 0) opts.WorkThreads = 4 * cores;
  if (opts.MaxConnections == 0) opts.MaxConnections = 1;
  // Handlers without executors of their own may block anywhere: every
  // worker may run at once.
  work_ = std::make_unique<WorkPool>(opts.WorkThreads, opts.WorkQueue, opts.WorkThreads);
  impl_->routers.assign(opts.IoThreads, std::move(router));
  impl_->base = std::move(base);
  impl_->opts = opts;
  impl_->work = work_.get();
  if (opts.RateLimit.PerSecond > 0) impl_->limiter = std::make_unique<RateLimiter>(opts.RateLimit);
  impl_->watch = std::make_unique<LoopWatch>(opts.HandOverAfter);
  for (size_t i = 0; i < opts.IoThreads; ++i) {
    impl_->loops.push_back(std::make_unique<EventLoop>(i, impl_->watch.get()));
    impl_->watch->Add(impl_->loops.back().get());
  }
  impl_->acceptor.emplace(impl_->AcceptLoop().context());
  impl_->retry.emplace(impl_->AcceptLoop().context());
  for (auto& loop : impl_->loops) {
    impl_->sweeps.push_back(std::make_unique<asio::steady_timer>(loop->context()));
  }
  if (opts.Backend == IoBackend::kIoUring && !opts.Tls.enabled()) {
    for (auto& loop : impl_->loops) {
      auto ring = IoRing::Open(*loop, kRingEntries);
      if (!ring.ok()) {
        logger::Infof("http: 内核未提供 io_uring, 改用 epoll, %s", ring.error().Text());
        impl_->rings.clear();
        break;
      }
      impl_->rings.push_back(std::move(ring.value()));
    }
  }
}

HttpListener::~HttpListener() {
  // Requests still running after the limit are cut off; a destructor has
  // no one to report that to.
  if (!impl_->closing.load()) (void)Shutdown(std::chrono::seconds(5));
  // Handlers still running finish here; their answers go out (or find their
  // connection closed) while the loops still run.
  work_->Stop();
  impl_->ForEachConn([](const std::shared_ptr<Conn>& c) { c->loop.Post([c] { c->Close(); }); });
  {
    common::UniqueMutexLock lock(impl_->mu);
    impl_->cv.wait_for(lock, std::chrono::seconds(2),
                       [&]() VANTOR_REQUIRES(impl_->mu) { return impl_->conns.empty(); });
  }
  impl_->io_stopped.store(true);
  // Stopping a loop drops the handlers it still holds (an accept cancelled by
  // the closing acceptor, a connection's last step, a timer): they hold this
  // listener's state and their connections, and the state holds the loops
  // they wait in. Dropped while impl_ still holds the state, they let it go
  // with the last reference.
  for (auto& loop : impl_->loops) loop->Stop();
  // Reads still in flight on a ring hold their connections, which hold the
  // state that holds the rings.
  for (auto& ring : impl_->rings) ring->Abandon();
}

size_t HttpListener::OpenConnections() const {
  common::MutexLock lock(impl_->mu);
  return impl_->conns.size();
}

common::Error HttpListener::Listen(int port) {
  if (port < 0 || port > 65535) {
    return common::Errorf("listen tcp: address %d: invalid port", port);
  }
  if (impl_->opts.Tls.enabled() && !impl_->tls) {
    auto src = TlsContextSource::Open(impl_->opts.Tls);
    VANTOR_RETURN_IF_ERROR(src);
    impl_->tls = std::move(*src);
  }
  RaiseOpenFileLimit(impl_->opts.MaxConnections + 1024);
  boost::system::error_code ec;
  auto& acc = *impl_->acceptor;
  const std::string& host = impl_->opts.Host;
  tcp::endpoint ep;
  if (!host.empty()) {
    tcp::resolver resolver(acc.get_executor());
    auto found = resolver.resolve(host, std::to_string(port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
      return common::Errorf("listen tcp %s:%d: %s", host, port,
                            ec ? ec.message() : std::string("no address"));
    }
    ep = found.begin()->endpoint();
    acc.open(ep.protocol(), ec);
  } else {
    // Every interface: IPv6 with IPv4 mapped in, or IPv4 alone where IPv6 is
    // not there.
    acc.open(tcp::v6(), ec);
    if (!ec) acc.set_option(asio::ip::v6_only(false), ec);
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    if (ec) {
      if (acc.is_open()) acc.close(ec);
      ec.clear();
      acc.open(tcp::v4(), ec);
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    }
  }
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acc.close(ignored);
    return common::Errorf("listen tcp %s:%d: %s", host, port, ec.message());
  }
  port_ = acc.local_endpoint(ec).port();
  return {};
}

std::string HttpListener::Address() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

common::Error HttpListener::ReloadTls() {
  if (!impl_->tls) return {};
  return impl_->tls->Reload();
}

void HttpListener::Serve(std::function<void(common::Error)> done) {
  auto self = impl_;
  impl_->done = std::move(done);
  impl_->started = true;
  impl_->watch->Start();
  for (size_t i = 0; i < impl_->loops.size(); ++i) {
    impl_->loops[i]->Start();
    impl_->loops[i]->Post([self, i] { self->ArmSweep(self, i); });
  }
  impl_->AcceptLoop().Post([self] { self->Accept(self); });
}

void HttpListener::SetRouter(std::shared_ptr<const Router> router) {
  if (!impl_->started) {
    for (auto& r : impl_->routers) r = router;
    return;
  }
  const size_t n = impl_->loops.size();
  // The routes each loop let go of: released here, not on a loop.
  std::vector<std::shared_ptr<const Router>> old(n);
  std::vector<std::promise<void>> swapped(n);
  std::vector<std::future<void>> done;
  for (auto& s : swapped) done.push_back(s.get_future());
  for (size_t i = 0; i < n; ++i) {
    impl_->loops[i]->Post([state = impl_.get(), i, router, &old, &swapped] {
      old[i] = std::exchange(state->routers[i], router);
      swapped[i].set_value();
    });
  }
  for (auto& d : done) d.wait();
}

common::Error HttpListener::Shutdown(std::chrono::milliseconds limit) {
  auto self = impl_;
  if (impl_->closing.exchange(true)) return {};
  if (!impl_->started) {
    // Never served: no loop runs.
    boost::system::error_code ec;
    impl_->acceptor->close(ec);
    return {};
  }
  // The port is free once this returns: a driver restarting on the same port
  // listens again right after.
  auto closed = std::make_shared<std::promise<void>>();
  auto acceptor_closed = closed->get_future();
  impl_->AcceptLoop().Post([self, closed] {
    boost::system::error_code ec;
    self->acceptor->close(ec);
    self->retry->cancel();
    closed->set_value();
    self->Finish(ErrServerClosed());
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  acceptor_closed.wait_until(deadline);
  // Connections not being served close now; the others after their answer.
  impl_->ForEachConn([](const std::shared_ptr<Conn>& c) {
    c->loop.Post([c] { c->Guard([&] { c->CloseIfNotServing(); }); });
  });
  common::UniqueMutexLock lock(impl_->mu);
  if (impl_->cv.wait_until(lock, deadline,
                           [&]() VANTOR_REQUIRES(impl_->mu) { return impl_->conns.empty(); }))
    return {};
  lock.Unlock();
  impl_->ForEachConn([](const std::shared_ptr<Conn>& c) { c->loop.Post([c] { c->Close(); }); });
  return common::ErrDeadlineExceeded();
}

}  // namespace vantor::driver
