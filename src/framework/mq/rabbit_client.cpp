#include "framework/mq/rabbit_client.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <tuple>

#include "common/backoff.h"
#include "common/mutex.h"
#include "framework/mq/outbox.h"
#include "framework/mq/tls_stream.h"
#include "framework/mq/topic.h"
#include "logger/logger.h"

namespace vantor::framework::mq {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kHeartbeatSeconds = 10;
constexpr auto kDialTimeout = 30s;
// Bound of every synchronous exchange with the broker (channel open,
// declarations, ...), so that a stalled broker never holds a caller forever.
constexpr auto kRPCTimeout = 30s;
// Longest wait for the confirmation of one publish when the caller's context
// has no deadline.
constexpr auto kConfirmTimeout = 30s;
// How often the keeper serves heartbeats and checks the connection.
constexpr auto kKeeperStep = 500ms;
// The reconnection pauses unless "mq.reconnectMinDelay" and
// "mq.reconnectMaxDelay" say otherwise.
constexpr ReconnectPause kReconnectPause{1s, 10s};
// How often a subscription task checks whether it should stop.
constexpr auto kConsumeStep = 200ms;
constexpr amqp_channel_t kPublishChannel = 1;
// Publishes awaiting the broker's confirmation at most.
constexpr size_t kWindow = 1024;
constexpr amqp_channel_t kConsumeChannel = 1;

timeval ToTimeval(std::chrono::microseconds d) {
  if (d < 0us) d = 0us;
  timeval tv;
  tv.tv_sec = static_cast<time_t>(d.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1000000);
  return tv;
}

std::string BytesText(amqp_bytes_t b) {
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

// The text of a server exception (a channel or connection close).
Error ServerError(uint16_t code, amqp_bytes_t text) {
  return common::Errorf("Exception (%d) Reason: %q", code, BytesText(text));
}

Error StatusError(int status) { return Error(amqp_error_string2(status)); }

// The error of the last synchronous call on `conn`, or none.
Error ReplyError(amqp_connection_state_t conn, const amqp_rpc_reply_t& r) {
  (void)conn;
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return Error();
    case AMQP_RESPONSE_NONE:
      return Error("missing RPC reply type");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return StatusError(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return ServerError(m->reply_code, m->reply_text);
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return ServerError(m->reply_code, m->reply_text);
      }
      return common::Errorf("unknown server error, method id 0x%x", r.reply.id);
  }
  return Error("unknown RPC reply");
}

// An AMQPS socket on `conn` to `host` for the settings `tls` (validated by
// NewRabbitClient). rabbitmq-c fails the connection when the handshake's
// verification does; what is verified (CA, client certificate, TLS 1.2 or
// later, the broker's name) is set on its context as for the MQTT client.
// rabbitmq-c's own name check knows DNS names only, so it stays off.
common::Result<amqp_socket_t*> NewTlsSocket(amqp_connection_state_t conn, const std::string& host,
                                            const BrokerTlsConfig& tls) {
  amqp_socket_t* sock = amqp_ssl_socket_new(conn);
  if (sock == nullptr) return Error("creating TLS socket");
  amqp_ssl_socket_set_verify_peer(sock, 1);
  amqp_ssl_socket_set_verify_hostname(sock, 0);
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
  if (ctx == nullptr) return Error("creating TLS socket");
  VANTOR_RETURN_IF_ERROR(ConfigureTlsContext(ctx, tls, "mq.rabbit.tls"));
  if (tls.VerifyServerName && !ExpectPeerName(SSL_CTX_get0_param(ctx), host)) {
    return Error("mq.rabbit.tls: cannot check the name " + host);
  }
  return sock;
}

// One AMQP connection; used by one thread at a time.
class Connection {
 public:
  Connection() = default;
  ~Connection() { Destroy(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Error Open(const RabbitMQConfig& c) {
    Destroy();
    conn_ = amqp_new_connection();
    amqp_socket_t* sock = nullptr;
    if (c.Tls.Enable) {
      auto made = NewTlsSocket(conn_, c.Host, c.Tls);
      VANTOR_RETURN_IF_ERROR(made);
      sock = *made;
    } else {
      sock = amqp_tcp_socket_new(conn_);
      if (sock == nullptr) return Error("creating TCP socket");
    }
    timeval tv = ToTimeval(kDialTimeout);
    if (int st = amqp_socket_open_noblock(sock, c.Host.c_str(), static_cast<int>(c.Port), &tv)) {
      return StatusError(st);
    }
    timeval rpc = ToTimeval(kRPCTimeout);
    amqp_set_handshake_timeout(conn_, &rpc);
    amqp_set_rpc_timeout(conn_, &rpc);
    std::string vhost = c.VHost.empty() ? "/" : c.VHost;
    amqp_rpc_reply_t r =
        amqp_login(conn_, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatSeconds,
                   AMQP_SASL_METHOD_PLAIN, c.Username.c_str(), c.Password.c_str());
    VANTOR_RETURN_IF_ERROR(ReplyError(conn_, r));
    open_ = true;
    return Error();
  }

  // Closes the connection politely; the error of the close, if any.
  Error Close() {
    Error err;
    if (conn_ != nullptr && open_) {
      err = ReplyError(conn_, amqp_connection_close(conn_, AMQP_REPLY_SUCCESS));
    }
    Destroy();
    return err;
  }

  void Destroy() {
    if (conn_ != nullptr) amqp_destroy_connection(conn_);
    conn_ = nullptr;
    open_ = false;
  }

  amqp_connection_state_t get() const { return conn_; }
  bool open() const { return open_; }
  // After a failure of the socket or a close by the broker.
  void MarkBroken() { open_ = false; }

  Error OpenChannel(amqp_channel_t ch) {
    amqp_channel_open(conn_, ch);
    return ReplyError(conn_, amqp_get_rpc_reply(conn_));
  }

 private:
  amqp_connection_state_t conn_ = nullptr;
  bool open_ = false;
};

// One subscription: its own connection and the task taking its deliveries.
class Subscription {
 public:
  Subscription(std::string tag, int64_t splitN, Handler h)
      : tag_(std::move(tag)), splitN_(splitN), handler_(std::move(h)) {}
  ~Subscription() { Stop(); }

  const std::string& tag() const { return tag_; }

  // Declares the queue and the exchange, binds them, and starts consuming.
  Error Start(const RabbitMQConfig& c, const std::string& queue, const std::string& exchange) {
    VANTOR_RETURN_IF_ERROR(conn_.Open(c));
    amqp_connection_state_t s = conn_.get();
    VANTOR_RETURN_IF_ERROR(conn_.OpenChannel(kConsumeChannel));
    amqp_queue_declare(s, kConsumeChannel, amqp_cstring_bytes(queue.c_str()), /*passive=*/0,
                       /*durable=*/1, /*exclusive=*/0, /*auto_delete=*/1, amqp_empty_table);
    VANTOR_RETURN_IF_ERROR(ReplyError(s, amqp_get_rpc_reply(s)));
    amqp_exchange_declare(s, kConsumeChannel, amqp_cstring_bytes(exchange.c_str()),
                          amqp_cstring_bytes("topic"), /*passive=*/0, /*durable=*/1,
                          /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
    VANTOR_RETURN_IF_ERROR(ReplyError(s, amqp_get_rpc_reply(s)));
    amqp_queue_bind(s, kConsumeChannel, amqp_cstring_bytes(queue.c_str()),
                    amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(tag_.c_str()),
                    amqp_empty_table);
    VANTOR_RETURN_IF_ERROR(ReplyError(s, amqp_get_rpc_reply(s)));
    amqp_basic_qos(s, kConsumeChannel, 0, 1, 0);
    VANTOR_RETURN_IF_ERROR(ReplyError(s, amqp_get_rpc_reply(s)));
    amqp_basic_consume(s, kConsumeChannel, amqp_cstring_bytes(queue.c_str()),
                       amqp_cstring_bytes(tag_.c_str()), /*no_local=*/0, /*no_ack=*/1,
                       /*exclusive=*/0, amqp_empty_table);
    VANTOR_RETURN_IF_ERROR(ReplyError(s, amqp_get_rpc_reply(s)));
    task_ = std::thread([this] { Run(); });
    return Error();
  }

  // Cancels the consumer and closes the connection; waits for the task.
  void Stop() {
    stop_ = true;
    if (task_.joinable()) task_.join();
    if (conn_.open()) {
      amqp_basic_cancel(conn_.get(), kConsumeChannel, amqp_cstring_bytes(tag_.c_str()));
      if (Error e = conn_.Close(); !e.ok()) logger::Errorf("rabbitmq close error: %s", e);
    }
    conn_.Destroy();
  }

 private:
  void Run() {
    amqp_connection_state_t s = conn_.get();
    while (!stop_) {
      amqp_maybe_release_buffers(s);
      amqp_envelope_t env;
      timeval tv = ToTimeval(kConsumeStep);
      amqp_rpc_reply_t r = amqp_consume_message(s, &env, &tv, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        std::string key = BytesText(env.routing_key);
        std::string body = BytesText(env.message.body);
        amqp_destroy_envelope(&env);
        handler_(key, splitN(key, ".", splitN_), body);
        continue;
      }
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
          r.library_error == AMQP_STATUS_TIMEOUT) {
        continue;
      }
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
          r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        // A method frame instead of a delivery: the end of the consumer or
        // of the channel or connection.
        amqp_frame_t frame;
        if (amqp_simple_wait_frame(s, &frame) != AMQP_STATUS_OK) break;
        if (frame.frame_type == AMQP_FRAME_METHOD) {
          switch (frame.payload.method.id) {
            case AMQP_BASIC_ACK_METHOD:
              continue;
            case AMQP_CHANNEL_CLOSE_METHOD: {
              auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
              logger::Errorf("rabbitmq consume %s: %s", tag_,
                             ServerError(m->reply_code, m->reply_text));
              amqp_channel_close_ok_t ok;
              amqp_send_method(s, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
              return;
            }
            case AMQP_CONNECTION_CLOSE_METHOD: {
              auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
              logger::Errorf("rabbitmq consume %s: %s", tag_,
                             ServerError(m->reply_code, m->reply_text));
              amqp_connection_close_ok_t ok;
              amqp_send_method(s, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
              conn_.MarkBroken();
              return;
            }
            case AMQP_BASIC_CANCEL_METHOD:
              return;  // the broker ended the consumer (queue deleted)
            default:
              continue;
          }
        }
        continue;
      }
      // The delivery stream has closed.
      if (!stop_) logger::Errorf("rabbitmq consume %s: %s", tag_, ReplyError(s, r));
      conn_.MarkBroken();
      return;
    }
  }

  const std::string tag_;
  const int64_t splitN_;
  const Handler handler_;
  Connection conn_;  // used by Start, then only by the task, then by Stop
  std::atomic<bool> stop_{false};
  std::thread task_;
};

class RabbitClient final : public MQ {
 public:
  // `pause` has no zero left (ReconnectPause::Or).
  RabbitClient(const RabbitMQConfig& c, const BufferConfig& b, ReconnectPause pause)
      : cfg_(c),
        backoff_(pause.Min, pause.Max),
        outbox_("RabbitMQ", b),
        wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    std::tie(stop_ctx_, stop_) = common::WithCancel(common::Context());
    outbox_.SetNotify([this] { Notify(); });
  }

  ~RabbitClient() override {
    Close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  Error Dial() {
    if (wake_fd_ < 0) return Error(std::string("eventfd: ") + std::strerror(errno));
    VANTOR_RETURN_IF_ERROR(outbox_.Open());
    if (Error e = conn_->Open(cfg_); !e.ok()) {
      // Messages left by an earlier run stay where they are.
      if (!outbox_.StartAway(e)) return e;
      conn_->Destroy();
      // The publishing thread dials until the broker answers.
      writer_ = std::thread([this] { Run(); });
      return Error();
    }
    VANTOR_RETURN_IF_ERROR(OpenPublishChannel());
    outbox_.SetConnected(true);
    writer_ = std::thread([this] { Run(); });
    return Error();
  }

  void Close() {
    {
      common::MutexLock lock(mu_);
      if (closed_ || draining_) return;
      draining_ = true;
    }
    // A redial waiting for its pause tries soon; then the broker may take
    // what is queued (see Outbox::Drain).
    backoff_.Hurry();
    if (writer_.joinable()) outbox_.Drain(Clock::now() + outbox_.limits().DrainTimeout);
    {
      common::MutexLock lock(mu_);
      closed_ = true;
    }
    outbox_.Close();
    stop_();
    Notify();
    if (writer_.joinable()) writer_.join();
    std::list<std::unique_ptr<Subscription>> subs;
    {
      common::MutexLock lock(subs_mu_);
      subs.swap(subs_);
    }
    subs.clear();  // each stops its task and closes its connection
    if (conn_->open()) {
      if (Error e = conn_->Close(); !e.ok()) logger::Errorf("rabbitmq close error: %s", e);
    }
    conn_->Destroy();
  }

  void Callback(std::shared_ptr<mq::Callback>) override {}

  Error Consume(const Context& ctx, const std::vector<std::string>& parts, int64_t splitN,
                Handler h) override {
    std::string queue, exchange;
    if (!Lookup(ctx, kQueueKey, cfg_.Queue, queue)) return Error("context queue not found");
    if (!Lookup(ctx, kExchangeKey, cfg_.Exchange, exchange)) {
      return Error("context exchange not found");
    }
    auto sub = std::make_unique<Subscription>(JoinParts(parts, "."), splitN, std::move(h));
    VANTOR_RETURN_IF_ERROR(sub->Start(cfg_, queue, exchange));
    common::MutexLock lock(subs_mu_);
    subs_.push_back(std::move(sub));
    return Error();
  }

  // Queues the message for the publishing thread and waits for the broker's
  // confirmation of this message only; many publishes are in flight at
  // once. While the connection is down the message waits in the outage
  // buffer and the publish succeeds at once.
  Error Publish(const Context& ctx, const std::vector<std::string>& parts,
                std::string_view payload) override {
    auto m = std::make_shared<Outgoing>();
    if (!Lookup(ctx, kExchangeKey, cfg_.Exchange, m->exchange)) {
      return Error("context exchange not found");
    }
    m->topic = JoinParts(parts, ".");
    m->payload.assign(payload);
    auto deadline = ctx.Deadline();
    if (!deadline) deadline = Clock::now() + kConfirmTimeout;
    VANTOR_RETURN_IF_ERROR(outbox_.Push(m, deadline));
    return outbox_.Wait(m, deadline);
  }

  Error UnSubscription(const Context&, const std::vector<std::string>& parts) override {
    std::string tag = JoinParts(parts, ".");
    std::list<std::unique_ptr<Subscription>> ended;
    {
      common::MutexLock lock(subs_mu_);
      for (auto it = subs_.begin(); it != subs_.end();) {
        if ((*it)->tag() == tag) {
          ended.push_back(std::move(*it));
          it = subs_.erase(it);
        } else {
          ++it;
        }
      }
    }
    ended.clear();  // cancels the consumers and closes their connections
    return Error();
  }

  BufferStats Buffer() const override { return outbox_.Stats(); }

 private:
  // A published message waiting for its confirmation.
  struct InFlight {
    uint64_t tag = 0;
    OutgoingPtr msg;
    Clock::time_point sent;
  };

  // The string under `key` in the context, else `fallback` when it is set.
  static bool Lookup(const Context& ctx, const common::ContextKey& key, const std::string& fallback,
                     std::string& out) {
    if (const std::string* v = ctx.Value<std::string>(key)) {
      out = *v;
      return true;
    }
    if (fallback.empty()) return false;
    out = fallback;
    return true;
  }

  void Notify() {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
  }

  void Drain() {
    uint64_t n;
    (void)!::read(wake_fd_, &n, sizeof(n));
  }

  // Opens the publish channel in confirm mode; delivery tags start again.
  Error OpenPublishChannel() {
    if (Error e = conn_->OpenChannel(kPublishChannel); !e.ok()) return ChannelFailed(e);
    amqp_confirm_select(conn_->get(), kPublishChannel);
    if (Error e = ReplyError(conn_->get(), amqp_get_rpc_reply(conn_->get())); !e.ok()) {
      return ChannelFailed(e);
    }
    channel_open_ = true;
    published_ = 0;
    return Error();
  }

  // A failed channel operation: a library failure breaks the connection, a
  // channel close by the broker only the channel.
  Error ChannelFailed(Error e) {
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_->get());
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok;
      amqp_send_method(conn_->get(), kPublishChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      channel_open_ = false;
    } else {
      Break(e);
    }
    return e;
  }

  // The publishing thread: dials and redials, publishes queued messages
  // while fewer than kWindow await confirmation, reads confirmations and
  // serves heartbeats.
  void Run() {
    std::vector<OutgoingPtr> batch;
    while (true) {
      {
        common::UniqueMutexLock lock(mu_);
        if (closed_) return;
      }
      if (!conn_->open()) {
        Redial();
        continue;
      }
      if (!channel_open_) {
        if (Error e = OpenPublishChannel(); !e.ok()) {
          // The channel cannot be opened: what waits cannot be sent.
          outbox_.FailSent(e);
          inflight_.clear();
          if (conn_->open()) (void)stop_ctx_.WaitFor(backoff_.first());
          continue;
        }
      }
      // Publish what fits into the window.
      if (inflight_.size() < kWindow) {
        batch.clear();
        epoch_ = outbox_.Take(batch, kWindow - inflight_.size(), Clock::now());
        for (const auto& m : batch) {
          if (!PublishOne(*m)) break;
          inflight_.push_back(InFlight{++published_, m, Clock::now()});
        }
        if (!conn_->open()) continue;
      }
      // Wait for confirmations, new messages or the next heartbeat.
      bool can_take = inflight_.size() < kWindow;
      if (!amqp_frames_enqueued(conn_->get()) && !amqp_data_in_buffer(conn_->get())) {
        pollfd fds[2] = {{amqp_get_sockfd(conn_->get()), POLLIN, 0},
                         {wake_fd_, static_cast<short>(can_take ? POLLIN : 0), 0}};
        int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kKeeperStep).count());
        if (can_take && outbox_.unsent() > 0) ms = 0;
        ::poll(fds, 2, ms);
        if (fds[1].revents & POLLIN) Drain();
      }
      ReadFrames();
      if (!inflight_.empty() && Clock::now() - inflight_.front().sent > kConfirmTimeout) {
        // The broker did not answer in time: the connection is no longer
        // trusted; what it held is sent again on the next one.
        Break(Error("rabbitmq publish confirmation timed out"));
      }
    }
  }

  bool PublishOne(const Outgoing& m) {
    amqp_basic_properties_t props;
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;  // transient
    amqp_bytes_t body{m.payload.size(), const_cast<char*>(m.payload.data())};
    amqp_bytes_t exchange{m.exchange.size(), const_cast<char*>(m.exchange.data())};
    amqp_bytes_t key{m.topic.size(), const_cast<char*>(m.topic.data())};
    int st = amqp_basic_publish(conn_->get(), kPublishChannel, exchange, key, /*mandatory=*/0,
                                /*immediate=*/0, &props, body);
    if (st != AMQP_STATUS_OK) {
      Break(StatusError(st));
      return false;
    }
    return true;
  }

  // Handles every frame that can be read without waiting.
  void ReadFrames() {
    while (conn_->open()) {
      amqp_frame_t frame;
      timeval tv = ToTimeval(0us);
      int st = amqp_simple_wait_frame_noblock(conn_->get(), &frame, &tv);
      if (st == AMQP_STATUS_TIMEOUT) break;
      if (st != AMQP_STATUS_OK) {
        Break(StatusError(st));
        return;
      }
      HandleFrame(frame);
    }
    if (conn_->open() && !amqp_frames_enqueued(conn_->get())) {
      amqp_maybe_release_buffers(conn_->get());
    }
  }

  // Settles the in-flight messages up to `tag` (or only `tag`).
  void Settle(uint64_t tag, bool multiple, int state, const Error& err) {
    for (auto& f : inflight_) {
      if (f.tag > tag) break;
      if (f.msg && (multiple || f.tag == tag)) {
        outbox_.Finish(epoch_, f.msg, state, err);
        f.msg.reset();
      }
    }
    while (!inflight_.empty() && !inflight_.front().msg) inflight_.pop_front();
  }

  void HandleFrame(const amqp_frame_t& frame) {
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_ACK_METHOD: {
        auto* m = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
        Settle(m->delivery_tag, m->multiple, Outgoing::kConfirmed, Error());
        return;
      }
      case AMQP_BASIC_NACK_METHOD: {
        auto* m = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
        Settle(m->delivery_tag, m->multiple, Outgoing::kFailed,
               Error("rabbitmq publish refused by the broker"));
        return;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        // A refusal of the channel (an unknown exchange, ...): every message
        // awaiting confirmation on it fails; sending again would not help.
        auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
        Error err = ServerError(m->reply_code, m->reply_text);
        amqp_channel_close_ok_t ok;
        amqp_send_method(conn_->get(), frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        channel_open_ = false;
        outbox_.FailSent(err);
        inflight_.clear();
        return;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
        Error err = ServerError(m->reply_code, m->reply_text);
        amqp_connection_close_ok_t ok;
        amqp_send_method(conn_->get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        Break(err);
        return;
      }
      default:
        return;
    }
  }

  // Drops the broken connection: unconfirmed messages go back to the front
  // of the outbox, and publishes are buffered until the next connection.
  void Break(const Error& e) {
    if (!conn_->open() && !channel_open_) return;
    logger::Errorf("rabbitmq connection error: %s", e);
    outbox_.SetConnected(false);
    inflight_.clear();
    conn_->Destroy();
    channel_open_ = false;
  }

  // Waits for the next pause of `backoff_`, then dials once. While a stop
  // waits for the broker, the pause stays at its shortest.
  void Redial() {
    if (!backoff_.Wait(stop_ctx_)) return;  // closed: Run ends
    auto fresh = std::make_unique<Connection>();
    Error e = fresh->Open(cfg_);
    if (!e.ok()) {
      logger::Errorf("rabbitmq reconnect: %s", e);
      return;
    }
    backoff_.Reset();
    conn_ = std::move(fresh);
    channel_open_ = false;
    logger::Infof("rabbitmq reconnected");
    if (Error ce = OpenPublishChannel(); !ce.ok()) return;
    outbox_.SetConnected(true);
  }

  const RabbitMQConfig cfg_;
  // The pauses between dials; used by the publishing thread, hurried by a
  // stop.
  common::Backoff backoff_;
  common::Context stop_ctx_;  // cancelled when the client closes; set once by the constructor
  common::CancelFunc stop_;
  Outbox outbox_;
  const int wake_fd_;

  common::Mutex mu_;
  bool draining_ VANTOR_GUARDED_BY(mu_) = false;  // a stop waits for the broker
  bool closed_ VANTOR_GUARDED_BY(mu_) = false;
  std::thread writer_;

  // Used by Dial, then only by the publishing thread, then by Close.
  std::unique_ptr<Connection> conn_ = std::make_unique<Connection>();
  bool channel_open_ = false;
  uint64_t published_ = 0;  // delivery tag of the last publish on the channel
  uint64_t epoch_ = 0;      // the outbox epoch of the messages in flight
  std::deque<InFlight> inflight_;

  common::Mutex subs_mu_;
  std::list<std::unique_ptr<Subscription>> subs_ VANTOR_GUARDED_BY(subs_mu_);
};

}  // namespace

NewMQResult NewRabbitClient(const RabbitMQConfig& c, const BufferConfig& buffer,
                            ReconnectPause pause) {
  if (c.Tls.Enable) {
    if (Error e = c.Tls.Check("mq.rabbit.tls"); !e.ok()) return {nullptr, nullptr, e};
  }
  auto client = std::make_shared<RabbitClient>(c, buffer, pause.Or(kReconnectPause));
  if (Error e = client->Dial(); !e.ok()) {
    return {nullptr, nullptr, common::Errorf("创建AMQP客户端错误: %+v", e)};
  }
  std::weak_ptr<RabbitClient> weak = client;
  CleanFunc clean = [weak] {
    if (auto c = weak.lock()) c->Close();
  };
  return {client, clean, Error()};
}

}  // namespace vantor::framework::mq
