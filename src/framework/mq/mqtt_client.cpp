#include "framework/mq/mqtt_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "common/backoff.h"
#include "common/mutex.h"
#include "common/turn.h"
#include "framework/mq/callbacks.h"
#include "framework/mq/mqtt_codec.h"
#include "framework/mq/outbox.h"
#include "framework/mq/task_queue.h"
#include "framework/mq/tls_stream.h"
#include "framework/mq/topic.h"
#include "logger/logger.h"

namespace vantor::framework::mq {

namespace {

using namespace std::chrono_literals;
using common::Clock;

// Settings the client always uses, whatever the configuration says.
constexpr int kKeepAliveSeconds = 60;
constexpr auto kMqttConnectTimeout = 20s;
constexpr auto kPingTimeout = 10s;
constexpr auto kCommandTimeout = 20s;
// The reconnection pauses unless "mq.reconnectMinDelay" and
// "mq.reconnectMaxDelay" say otherwise.
constexpr ReconnectPause kReconnectPause{1s, 10min};
// Message handlers may run concurrently, in any order.
constexpr size_t kHandlerWorkers = 4;
// Messages written per socket write at most.
constexpr size_t kBatch = 512;
// How often the socket threads look at time-outs when nothing happens.
constexpr auto kTick = 1s;
// PINGREQs that confirm written messages go at most this often: each
// PINGRESP wakes the reader thread, which under a steady stream of messages
// would otherwise happen once per round trip. Messages wait this much longer
// for their confirmation (they stay in the outbox meanwhile).
constexpr auto kPingGap = 5ms;

Error MQTTError(const std::string& text) { return Error("MQTT error: " + text); }

Error ErrnoError(const std::string& what, int err) {
  return MQTTError(what + ": " + std::strerror(err));
}

// Writes `data` on the socket; with `wait` false it stops where the socket
// would block and leaves in `data` what is not written.
Error SendPlain(int fd, std::string_view& data, bool wait) {
  const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return Error();
      return ErrnoError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// A connected TCP socket to host:port within `timeout`.
common::Result<int> Dial(const std::string& host, int64_t port, Clock::duration timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return MQTTError("dial " + host + ":" + service + ": " + gai_strerror(rc));
  }
  Error last = MQTTError("dial " + host + ":" + service + ": no address");
  auto until = Clock::now() + timeout;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = ErrnoError("socket", errno);
      continue;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      int pr = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (pr == 0) {
        err = ETIMEDOUT;
      } else if (pr < 0) {
        err = errno;
      } else {
        socklen_t len = sizeof(err);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err != 0) {
      ::close(fd);
      last = ErrnoError("dial " + host + ":" + service, err);
      continue;
    }
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    freeaddrinfo(res);
    return fd;
  }
  freeaddrinfo(res);
  return last;
}

// One connection to the broker: a plain socket, or a TLS stream over it.
// One thread reads while others write.
class Link {
 public:
  explicit Link(int fd) : fd_(fd) {}
  explicit Link(std::unique_ptr<TlsStream> tls) : fd_(tls->fd()), tls_(std::move(tls)) {}
  ~Link() {
    if (!tls_) ::close(fd_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // See SendPlain.
  Error Send(std::string_view& data, bool wait) {
    if (!tls_) return SendPlain(fd_, data, wait);
    Error e = tls_->Send(data, wait);
    return !e.ok() ? MQTTError(e.Text()) : e;
  }
  Error SendAll(std::string_view data) { return Send(data, true); }

  // The bytes read, 0 at the end of the stream, or -1 with errno (EAGAIN
  // when nothing came within `wait`). Called by one thread at a time.
  ssize_t Recv(char* buf, size_t n, std::chrono::milliseconds wait) {
    if (tls_) return tls_->Recv(buf, n, wait);
    if (wait != recv_wait_) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
      timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      recv_wait_ = wait;
    }
    return ::recv(fd_, buf, n, 0);
  }

  // Ends the connection: blocked reads and writes return.
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  const int fd_;
  std::unique_ptr<TlsStream> tls_;
  std::chrono::milliseconds recv_wait_{0};
};

class MQTTClient final : public MQ, public common::TurnEnd {
 public:
  // `pause` has no zero left (ReconnectPause::Or).
  MQTTClient(const MQTTConfig& c, const BufferConfig& b, ReconnectPause pause)
      : cfg_(c),
        backoff_(pause.Min, pause.Max),
        outbox_("MQTT", b),
        hooks_(1),
        handlers_(kHandlerWorkers) {
    std::tie(stop_ctx_, stop_) = common::WithCancel(common::Context());
  }

  ~MQTTClient() override {
    Disconnect();
    // Finish queued hooks and handlers (they may call into the client).
    hooks_.Shutdown();
    handlers_.Shutdown();
    std::thread reader;
    {
      common::MutexLock lock(mu_);
      reader = std::move(reader_);
    }
    if (reader.joinable()) reader.join();
    link_.reset();
  }

  Error Open() {
    if (cfg_.Tls.Enable) {
      auto ctx = NewTlsContext(cfg_.Tls, "mq.mqtt.tls");
      VANTOR_RETURN_IF_ERROR(ctx);
      tls_ = std::move(*ctx);
    }
    VANTOR_RETURN_IF_ERROR(outbox_.Open());
    if (Error e = ConnectOnce(); !e.ok()) {
      // Messages left by an earlier run stay where they are.
      if (!outbox_.StartAway(e)) return e;
      writer_ = std::thread([this] { Write(); });
      // The first connection runs the Connect callbacks registered by then.
      hooks_.Post([this] { Reconnect(); });
      return Error();
    }
    writer_ = std::thread([this] { Write(); });
    // The first connection's hook: no callback is registered yet.
    logger::Infof("MQTT 已连接");
    return Error();
  }

  void Disconnect() {
    {
      common::MutexLock lock(mu_);
      if (closing_ || draining_) return;
      draining_ = true;
    }
    // A reconnection waiting for its pause tries soon.
    backoff_.Hurry();
    // Let the broker take what is queued (see Outbox::Drain).
    outbox_.Drain(Clock::now() + outbox_.limits().DrainTimeout);
    {
      common::MutexLock lock(mu_);
      closing_ = true;
    }
    // A reconnection waiting for its pause gives up.
    stop_();
    outbox_.Close();
    if (writer_.joinable()) writer_.join();
    common::UniqueMutexLock lock(mu_);
    closed_ = true;
    if (connected_) {
      (void)link_->SendAll(mqtt::kDisconnectPacket);  // the socket closes anyway
      connected_ = false;
    }
    if (link_) link_->Shutdown();
    FailRequestsLocked(MQTTError("client closed"));
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    common::MutexLock lock(cb_mu_);
    callbacks_.push_back(std::move(cb));
  }

  Error Consume(const Context&, const std::vector<std::string>& parts, int64_t splitN,
                Handler h) override {
    std::string topic = JoinParts(parts, "/");
    {
      common::MutexLock lock(routes_mu_);
      routes_[topic] = Route{splitN, std::move(h)};
    }
    int rc = 0;
    // The filter is followed by its requested QoS, 0.
    VANTOR_RETURN_IF_ERROR(Request(mqtt::kSubscribeByte, topic, std::string_view("\0", 1), rc));
    if (rc == 0x80) return MQTTError("subscription refused by the broker");
    return Error();
  }

  Error Publish(const Context& ctx, const std::vector<std::string>& parts,
                std::string_view payload) override {
    auto m = std::make_shared<Outgoing>();
    m->topic = JoinParts(parts, "/");
    // MQTT topic names are never empty: the broker would drop the connection
    // and everything in flight on it.
    if (m->topic.empty()) return Error("topic为空");
    if (m->topic.size() > mqtt::kMaxString ||
        2 + m->topic.size() + payload.size() > mqtt::kMaxRemaining) {
      return MQTTError("message too large");
    }
    m->payload.assign(payload);
    VANTOR_RETURN_IF_ERROR(outbox_.Push(std::move(m), ctx.Deadline(), false));
    // On an event loop the messages of one turn go out together at its end.
    if (!common::DeferToTurnEnd(this)) WriteSoon();
    return Error();
  }

  void AtTurnEnd() override { WriteSoon(); }

  Error UnSubscription(const Context&, const std::vector<std::string>& parts) override {
    std::string topic = JoinParts(parts, "/");
    {
      common::MutexLock lock(routes_mu_);
      routes_.erase(topic);
    }
    int rc = 0;
    return Request(mqtt::kUnsubscribeByte, topic, "", rc);
  }

  BufferStats Buffer() const override { return outbox_.Stats(); }

 private:
  struct Route {
    int64_t splitN = 0;
    Handler handler;
  };
  // A SUBSCRIBE or UNSUBSCRIBE waiting for its acknowledgement.
  struct Pending {
    bool done = false;
    int rc = 0;
    Error err;
  };
  // A PINGREQ written after `count` messages of `epoch`.
  struct Ping {
    uint64_t epoch = 0;
    size_t count = 0;
    Clock::time_point sent;
  };

  // Sends a SUBSCRIBE or UNSUBSCRIBE (mqtt::RequestPacket) for `filter`
  // (followed by `tail`) and waits for its acknowledgement; `rc` gets the
  // SUBACK's code.
  Error Request(uint8_t type, const std::string& filter, std::string_view tail, int& rc) {
    auto p = std::make_shared<Pending>();
    common::UniqueMutexLock lock(mu_);
    if (closed_ || closing_) return MQTTError("client closed");
    if (!connected_) return MQTTError("not connected");
    uint16_t id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;
    control_ += mqtt::RequestPacket(type, id, filter, tail);
    requests_[id] = p;
    lock.Unlock();
    outbox_.Wake();
    lock.Lock();
    bool done =
        request_cv_.wait_for(lock, kCommandTimeout, [&]() VANTOR_REQUIRES(mu_) { return p->done; });
    requests_.erase(id);
    if (!done) return MQTTError("timed out waiting for the broker's acknowledgement");
    rc = p->rc;
    return p->err;
  }

  void FailRequestsLocked(const Error& e) VANTOR_REQUIRES(mu_) {
    for (auto& [id, p] : requests_) {
      if (p->done) continue;
      p->done = true;
      p->err = e;
    }
    request_cv_.notify_all();
  }

  Error ConnectOnce() {
    const auto deadline = Clock::now() + kMqttConnectTimeout;
    auto dialed = Dial(cfg_.Host, cfg_.Port, kMqttConnectTimeout);
    VANTOR_RETURN_IF_ERROR(dialed);
    std::shared_ptr<Link> link;
    if (tls_) {
      auto stream =
          TlsStream::Connect(tls_, *dialed, cfg_.Host, cfg_.Tls.VerifyServerName, deadline);
      if (!stream.ok()) return MQTTError(stream.error().Text());
      link = std::make_shared<Link>(std::move(*stream));
    } else {
      link = std::make_shared<Link>(*dialed);
    }
    Error err = link->SendAll(mqtt::ConnectPacket(cfg_.Username, cfg_.Password, kKeepAliveSeconds));
    mqtt::PacketReader reader;
    mqtt::Packet ack;
    bool bad = false;
    while (err.ok() && !reader.Next(ack, bad)) {
      char buf[64];
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      ssize_t n = link->Recv(buf, sizeof(buf), std::max(left, std::chrono::milliseconds(1)));
      if (n > 0) {
        reader.Append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        err = MQTTError("connection closed by the broker before CONNACK");
      } else if (errno != EINTR) {
        err = errno == EAGAIN ? MQTTError("timed out waiting for CONNACK")
                              : ErrnoError("read", errno);
      }
      if (bad) err = MQTTError("malformed packet");
    }
    if (err.ok()) {
      if (int code = mqtt::ConnackCode(ack); code < 0) {
        err = MQTTError("expected CONNACK");
      } else if (code != 0) {
        err = MQTTError("connection refused: " + mqtt::ConnackRefusal(code));
      }
    }
    VANTOR_RETURN_IF_ERROR(err);
    // The previous connection's reader ends once its loss is handled.
    std::thread previous;
    {
      common::MutexLock lock(mu_);
      previous = std::move(reader_);
    }
    if (previous.joinable()) previous.join();
    common::UniqueMutexLock lock(mu_);
    if (closed_ || closing_) {
      lock.Unlock();
      return MQTTError("client closed");
    }
    link_ = link;
    gen_++;
    connected_ = true;
    pings_.clear();
    unpinged_ = 0;
    control_.clear();
    last_write_ = Clock::now();
    uint64_t gen = gen_;
    reader_ = std::thread([this, link, gen] { Read(*link, gen); });
    // Under mu_, so that the outbox never sees this after the loss of the
    // same connection.
    outbox_.SetConnected(true);
    return Error();
  }

  // The connection of generation `gen` is gone: the writer stops writing,
  // unconfirmed messages are queued again, and the hook worker reports the
  // loss and reconnects.
  void Lost(uint64_t gen, const std::string& cause) {
    {
      common::MutexLock lock(mu_);
      if (gen != gen_ || !connected_) return;
      connected_ = false;
      link_->Shutdown();
      pings_.clear();
      unpinged_ = 0;
      control_.clear();
      FailRequestsLocked(MQTTError("connection lost"));
      if (closing_ || closed_) return;
      outbox_.SetConnected(false);
    }
    hooks_.Post([this, cause] {
      logger::Errorf("MQTT Lost错误: %s", cause);
      {
        common::MutexLock lock(cb_mu_);
        RunCallbacks(callbacks_, *this, false);
      }
      Reconnect();
    });
  }

  // Reconnects after the pauses of `backoff_`; then runs the Connect
  // callbacks (the session is clean: they re-subscribe). While a stop waits
  // for the broker, the pause stays at its shortest.
  void Reconnect() {
    do {
      if (!backoff_.Wait(stop_ctx_)) return;
    } while (!ConnectOnce().ok());
    backoff_.Reset();
    logger::Infof("MQTT 已连接");
    common::MutexLock lock(cb_mu_);
    RunCallbacks(callbacks_, *this, true);
  }

  // The writer thread: waits for work, then writes a round (see WriteOnce)
  // unless a publishing thread is writing one; also keeps the connection
  // alive with a PINGREQ when nothing was written for a while.
  void Write() {
    std::vector<OutgoingPtr> none;
    while (true) {
      outbox_.Take(none, 0, NextPingDue());  // waits, takes nothing
      if (outbox_.closed()) return;
      common::MutexLock write(write_mu_);
      WriteOnce(true);
    }
  }

  // When the writer thread should look again: when the PINGREQ for messages
  // written since the last one falls due, or after a tick.
  Clock::time_point NextPingDue() {
    const auto now = Clock::now();
    common::MutexLock lock(mu_);
    if (connected_ && pings_.empty() && unpinged_ > 0) {
      return std::max(now, std::min(now + kTick, last_ping_ + kPingGap));
    }
    return now + kTick;
  }

  // Writes a round from the calling thread when no other write is under way,
  // without waiting on the socket: handing every message to the writer thread
  // would cost a thread switch each. Otherwise whoever holds write_mu_ writes
  // it: a publishing thread looks at write_pending_ again after letting go,
  // and the writer thread takes every unsent message in its next round.
  void WriteSoon() {
    write_pending_.store(true);
    while (write_pending_.load() && write_mu_.try_lock()) {
      write_pending_.store(false);
      WriteOnce(false);
      write_mu_.unlock();
    }
  }

  // One round of writing (write_mu_ held): bytes a publisher left unwritten,
  // control packets, then the queued messages in one batch. A PINGREQ
  // follows written messages when none is outstanding; its PINGRESP
  // confirms every message written before it, and messages written while
  // one is outstanding get the next one. `may_wait` false (a publishing
  // thread): never waits on the socket; what does not fit is left to the
  // writer thread.
  void WriteOnce(bool may_wait) VANTOR_REQUIRES(write_mu_) {
    if (!backlog_.empty()) {
      if (!may_wait) {
        outbox_.Wake();
        return;
      }
      std::shared_ptr<Link> link;
      uint64_t gen = 0;
      {
        common::MutexLock lock(mu_);
        link = link_;
        gen = gen_;
      }
      if (gen == backlog_gen_ && link) {
        if (Error e = link->SendAll(backlog_); !e.ok()) Lost(gen, e.Text());
      }
      backlog_.clear();
    }
    batch_.clear();
    uint64_t epoch = outbox_.Take(batch_, kBatch, Clock::now());
    std::string& buf = write_buf_;
    buf.clear();
    std::shared_ptr<Link> link;
    uint64_t gen = 0;
    {
      common::MutexLock lock(mu_);
      if (!connected_) return;
      link = link_;
      gen = gen_;
      buf.swap(control_);
      auto now = Clock::now();
      // Messages of an older connection are queued again already: they are
      // written (a repeat at worst) but not counted for confirmation.
      size_t counted = batch_.size();
      if (epoch != unpinged_epoch_) {
        if (epoch > unpinged_epoch_) {
          unpinged_epoch_ = epoch;
          unpinged_ = 0;
        } else {
          counted = 0;
        }
      }
      unpinged_ += counted;
      bool ping = pings_.empty() &&
                  ((unpinged_ > 0 && now - last_ping_ >= kPingGap) ||
                   now - last_write_ >= std::chrono::seconds(kKeepAliveSeconds));
      for (const auto& m : batch_) mqtt::PutPublish(buf, m->topic, m->payload);
      if (ping) {
        buf.append(mqtt::kPingreqPacket);
        pings_.push_back(Ping{unpinged_epoch_, unpinged_, now});
        unpinged_ = 0;
        last_ping_ = now;
      }
      if (!buf.empty()) last_write_ = now;
    }
    if (buf.empty()) return;
    if (may_wait) {
      if (Error e = link->SendAll(buf); !e.ok()) Lost(gen, e.Text());
      return;
    }
    std::string_view rest = buf;
    if (Error e = link->Send(rest, false); !e.ok()) {
      Lost(gen, e.Text());
      return;
    }
    if (!rest.empty()) {
      backlog_.assign(rest);
      backlog_gen_ = gen;
      outbox_.Wake();
    }
  }

  // The reader thread of one connection.
  void Read(Link& link, uint64_t gen) {
    mqtt::PacketReader reader;
    std::vector<char> buf(1 << 16);
    while (true) {
      ssize_t n = link.Recv(buf.data(), buf.size(), kTick);
      if (n == 0) {
        Lost(gen, "EOF");
        return;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (PingOverdue(gen)) {
            Lost(gen, "pingresp not received, disconnecting");
            return;
          }
          continue;
        }
        Lost(gen, std::strerror(errno));
        return;
      }
      reader.Append(buf.data(), static_cast<size_t>(n));
      mqtt::Packet p;
      bool bad = false;
      while (reader.Next(p, bad)) Handle(gen, p);
      reader.Compact();
      if (bad) {
        Lost(gen, "malformed packet from the broker");
        return;
      }
      {
        common::MutexLock lock(mu_);
        if (gen != gen_ || !connected_) return;
      }
    }
  }

  bool PingOverdue(uint64_t gen) {
    common::MutexLock lock(mu_);
    return gen == gen_ && !pings_.empty() && Clock::now() - pings_.front().sent > kPingTimeout;
  }

  void Handle(uint64_t gen, const mqtt::Packet& p) {
    uint8_t type = p.header & 0xF0;
    switch (type) {
      case mqtt::kPublish:
        OnPublish(gen, p);
        return;
      case mqtt::kSuback:
      case mqtt::kUnsuback: {
        uint16_t id = 0;
        if (!mqtt::ReadId(p.body, id)) return;
        common::MutexLock lock(mu_);
        auto it = requests_.find(id);
        if (it == requests_.end()) return;
        it->second->done = true;
        if (type == mqtt::kSuback && p.body.size() >= 3) it->second->rc = static_cast<uint8_t>(p.body[2]);
        request_cv_.notify_all();
        return;
      }
      case mqtt::kPingresp: {  // the broker has taken everything written before
        Ping ping;
        {
          common::MutexLock lock(mu_);
          if (gen != gen_ || pings_.empty()) return;
          ping = pings_.front();
          pings_.pop_front();
        }
        if (ping.count > 0) outbox_.Confirm(ping.epoch, ping.count);
        bool more;
        {
          common::MutexLock lock(mu_);
          more = gen == gen_ && unpinged_ > 0;
        }
        // Messages written since wait for their PINGREQ: the writer thread
        // sends it when it falls due.
        if (more) outbox_.Wake();
        return;
      }
      case mqtt::kPubrel: {  // of a QoS 2 delivery: PUBCOMP
        uint16_t id = 0;
        if (mqtt::ReadId(p.body, id)) Control(mqtt::IdPacket(mqtt::kPubcomp, id));
        return;
      }
      default:
        return;
    }
  }

  void Control(std::string pkt) {
    {
      common::MutexLock lock(mu_);
      if (!connected_) return;
      control_ += pkt;
    }
    outbox_.Wake();
  }

  // A received message: acknowledged when the broker sent it with QoS 1 or
  // 2, then handed to every matching subscription's handler.
  void OnPublish(uint64_t gen, const mqtt::Packet& p) {
    (void)gen;
    mqtt::Publish pub;
    if (!mqtt::ParsePublish(p, pub)) return;
    std::string topic(pub.topic);
    if (pub.qos > 0) Control(mqtt::IdPacket(pub.qos == 1 ? mqtt::kPuback : mqtt::kPubrec, pub.id));
    std::vector<Route> matched;
    {
      common::MutexLock lock(routes_mu_);
      for (const auto& [filter, route] : routes_) {
        if (MatchMQTTFilter(filter, topic)) matched.push_back(route);
      }
    }
    if (matched.empty()) return;
    auto shared =
        std::make_shared<const std::pair<std::string, std::string>>(std::move(topic), pub.payload);
    for (auto& route : matched) {
      handlers_.Post([route = std::move(route), shared] {
        route.handler(shared->first, splitN(shared->first, "/", route.splitN), shared->second);
      });
    }
  }

  const MQTTConfig cfg_;
  // The reconnection pauses; used by the hook worker, hurried by a stop.
  common::Backoff backoff_;
  // Cancelled when the client closes: a reconnection gives up.
  common::Context stop_ctx_;  // set once by the constructor
  common::CancelFunc stop_;
  Outbox outbox_;

  common::Mutex cb_mu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_ VANTOR_GUARDED_BY(cb_mu_);
  common::Mutex routes_mu_;
  std::map<std::string, Route> routes_
      VANTOR_GUARDED_BY(routes_mu_);  // subscription filter -> handler

  common::Mutex mu_;
  common::CondVar request_cv_;                             // acknowledgements
  TlsContext tls_;                                         // set by Open when TLS is on
  std::shared_ptr<Link> link_ VANTOR_GUARDED_BY(mu_);
  uint64_t gen_ VANTOR_GUARDED_BY(mu_) = 0;  // connection generation
  bool connected_ VANTOR_GUARDED_BY(mu_) = false;
  bool draining_ VANTOR_GUARDED_BY(mu_) = false;  // a stop waits for the broker
  bool closing_ VANTOR_GUARDED_BY(mu_) = false;
  bool closed_ VANTOR_GUARDED_BY(mu_) = false;
  std::string control_ VANTOR_GUARDED_BY(mu_);  // packets for the writer
  std::deque<Ping> pings_ VANTOR_GUARDED_BY(mu_);
  Clock::time_point last_write_ VANTOR_GUARDED_BY(mu_);
  Clock::time_point last_ping_ VANTOR_GUARDED_BY(mu_);
  uint16_t next_id_ VANTOR_GUARDED_BY(mu_) = 1;
  std::map<uint16_t, std::shared_ptr<Pending>> requests_ VANTOR_GUARDED_BY(mu_);
  std::thread reader_ VANTOR_GUARDED_BY(mu_);
  std::thread writer_;
  // Writing rounds, one at a time (the writer thread or a publishing thread).
  common::Mutex write_mu_;
  std::atomic<bool> write_pending_{false};  // a round is wanted (see WriteSoon)
  std::vector<OutgoingPtr> batch_ VANTOR_GUARDED_BY(write_mu_);
  std::string write_buf_ VANTOR_GUARDED_BY(write_mu_);
  std::string backlog_ VANTOR_GUARDED_BY(write_mu_);       // left unwritten by a publisher
  uint64_t backlog_gen_ VANTOR_GUARDED_BY(write_mu_) = 0;  // the connection it belongs to
  size_t unpinged_ VANTOR_GUARDED_BY(mu_) = 0;  // messages written after the last PINGREQ
  uint64_t unpinged_epoch_ VANTOR_GUARDED_BY(mu_) = 0;

  TaskQueue hooks_;
  TaskQueue handlers_;
};

}  // namespace

NewMQResult NewMQTTClient(const MQTTConfig& c, const BufferConfig& buffer,
                          ReconnectPause pause) {
  auto client =
      std::make_shared<MQTTClient>(c, buffer, pause.Or(kReconnectPause));
  if (Error err = client->Open(); !err.ok()) return {nullptr, nullptr, err};
  std::weak_ptr<MQTTClient> weak = client;
  CleanFunc clean = [weak] {
    if (auto c = weak.lock()) c->Disconnect();
  };
  return {client, clean, Error()};
}

}  // namespace vantor::framework::mq
