/*
 * Calls go through Client::Invoke, which adds the login token, tries the endpoints in turn from
 * the one in current_, and logs in again at most once when the token is refused. New must come
 * first: it builds one channel per endpoint, may wait for a connection and may log in. A Watcher
 * loops on its own thread: it reads a snapshot through GetPrefix, opens a stream directly on the
 * current channel, and hands both to the handler until the stream ends, then pauses and starts
 * over. Client and watchers share current_ (atomic) and token_ (under token_mu_).
 */
#include "apiclient/etcd/client.h"

#include <algorithm>

#include "common/grpc_util.h"

namespace vantor::apiclient::etcd {

namespace {

using namespace std::chrono_literals;

// The end of the key range that holds every key beginning with `prefix`.
std::string PrefixEnd(const std::string& prefix) {
  // The last byte is raised by one, which gives the first key after all those with the prefix:
  // "app/" becomes "app0", as '0' follows '/'. The end itself is excluded from the range.
  std::string end = prefix;
  while (!end.empty()) {
    unsigned char c = static_cast<unsigned char>(end.back());
    // Compared as unsigned: where char is signed, 0xff would read as -1, pass this test and wrap
    // to 0.
    if (c < 0xff) {
      end.back() = static_cast<char>(c + 1);
      return end;
    }
    // 0xff cannot be raised, so it is dropped and the byte before it raised: "a" followed by 0xff
    // ends at "b".
    end.pop_back();
  }
  // Reached when no byte could be raised. etcd reads a range end of one zero byte as "no upper
  // limit".
  return std::string(1, '\0');  // every key
}

KeyValue FromProto(const mvccpb::KeyValue& kv) {
  KeyValue out;
  out.key = kv.key();
  out.value = kv.value();
  out.create_revision = kv.create_revision();
  out.mod_revision = kv.mod_revision();
  out.version = kv.version();
  out.lease = kv.lease();
  return out;
}

// The text is checked as well as the code, so a refused token is recognised even when it arrives
// under another status code.
bool IsAuthFailure(const grpc::Status& s) {
  if (s.error_code() == grpc::StatusCode::UNAUTHENTICATED) return true;
  const std::string& m = s.error_message();
  return m.find("invalid auth token") != std::string::npos;
}

// "host:port" of an endpoint given as "host:port", "scheme://host:port" or
// "scheme://host:port/path".
std::string HostPort(const std::string& endpoint) {
  std::string s = endpoint;
  // The scheme has to go first; otherwise the search for '/' below would stop inside "://" and
  // leave only "scheme:".
  if (auto p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
  if (auto p = s.find('/'); p != std::string::npos) s = s.substr(0, p);
  return s;
}

}  // namespace

Client::Client(EtcdConfig cfg) : cfg_(std::move(cfg)) {}

Client::~Client() = default;

common::Result<std::shared_ptr<Client>> Client::New(const EtcdConfig& cfg) {
  // The rest of the class relies on this check: Channel() takes the index modulo the number of
  // channels, and the retry loops need at least one pass to get a real status.
  if (cfg.Endpoints.empty()) return common::Error("etcdclient: no available endpoints");
  std::shared_ptr<Client> c(new Client(cfg));
  grpc::ChannelArguments args;
  // gRPC takes the limit as an int, so larger settings are capped at INT32_MAX instead of
  // wrapping. Zero or less leaves gRPC's default in place.
  if (cfg.MaxCallSendMsgSize > 0) {
    args.SetMaxSendMessageSize(
        static_cast<int>(std::min<int64_t>(cfg.MaxCallSendMsgSize, INT32_MAX)));
  }
  // Like etcd's own client: replies may be as large as etcd sends them unless
  // a limit is set.
  args.SetMaxReceiveMessageSize(cfg.MaxCallRecvMsgSize > 0 ? static_cast<int>(std::min<int64_t>(
                                                                 cfg.MaxCallRecvMsgSize, INT32_MAX))
                                                           : INT32_MAX);
  // The ping time-out and the permission to ping without calls take effect only when a keep-alive
  // time is set. Durations go from nanoseconds to whole milliseconds, so 1.5 s becomes 1500.
  if (cfg.DialKeepAliveTime.count() > 0) {
    args.SetInt(
        GRPC_ARG_KEEPALIVE_TIME_MS,
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(cfg.DialKeepAliveTime).count()));
    if (cfg.DialKeepAliveTimeout.count() > 0) {
      args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                  static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       cfg.DialKeepAliveTimeout)
                                       .count()));
    }
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, cfg.PermitWithoutStream ? 1 : 0);
  }
  // Reconnect quickly after etcd comes back.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  for (const auto& ep : cfg.Endpoints) {
    c->channels_.push_back(
        grpc::CreateCustomChannel(HostPort(ep), grpc::InsecureChannelCredentials(), args));
  }
  // Without a dial time-out nothing is waited for here; an unreachable endpoint then shows up as a
  // failed call, or as a failed login below.
  if (cfg.DialTimeout.count() > 0) {
    auto deadline =
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(cfg.DialTimeout);
    bool connected = false;
    for (size_t i = 0; i < c->channels_.size() && !connected; ++i) {
      // Each endpoint gets its share of what is left of the time-out.
      auto now = std::chrono::system_clock::now();
      // With 6 s and three endpoints, the first gets 6/3 = 2 s, the second 4/2 = 2 s and the last
      // whatever remains. One dead endpoint thus cannot use up the whole time.
      auto share = (deadline - now) / static_cast<long>(c->channels_.size() - i);
      if (c->channels_[i]->WaitForConnected(now + share)) {
        connected = true;
        c->current_ = i;
      }
    }
    if (!connected) return common::Error("context deadline exceeded");
  }
  // Login comes after the dial so that it starts at the endpoint just found connected. It gets a
  // full DialTimeout of its own: with 5 s, New can take up to about 10 s.
  if (!cfg.Username.empty()) {
    common::Context ctx;
    common::CancelFunc cancel;
    if (cfg.DialTimeout.count() > 0) {
      std::tie(ctx, cancel) = common::WithTimeout(common::Context::Background(), cfg.DialTimeout);
    }
    common::Error e = c->Authenticate(ctx);
    if (cfg.DialTimeout.count() > 0) cancel();
    VANTOR_RETURN_IF_ERROR(e);
  }
  return c;
}

// Fetches a token and makes the endpoint that issued it the current one. It has its own endpoint
// loop because Invoke calls it on an auth failure; going through Invoke would recurse. token_mu_
// is taken only to store the token, not during the call.
common::Error Client::Authenticate(const common::Context& ctx) {
  etcdserverpb::AuthenticateRequest req;
  req.set_name(cfg_.Username);
  req.set_password(cfg_.Password);
  grpc::Status last;
  for (size_t n = 0; n < channels_.size(); ++n) {
    size_t i = current_.load() + n;
    grpc::ClientContext call;
    common::GrpcCallBinding bind(ctx, call);
    etcdserverpb::AuthenticateResponse resp;
    last = etcdserverpb::Auth::NewStub(Channel(i))->Authenticate(&call, req, &resp);
    if (last.ok()) {
      current_ = i % channels_.size();
      std::lock_guard<std::mutex> lk(token_mu_);
      token_ = resp.token();
      return common::Error();
    }
    // Another endpoint is tried only if this one was unreachable; a wrong password, for example,
    // ends the loop at once.
    if (last.error_code() != grpc::StatusCode::UNAVAILABLE) break;
  }
  return common::GrpcStatusError(last);
}

// The lock is needed because another thread may be storing a new token after logging in again.
// With no token the call goes out without the metadata entry.
void Client::Prepare(grpc::ClientContext& call) {
  std::lock_guard<std::mutex> lk(token_mu_);
  if (!token_.empty()) call.AddMetadata("token", token_);
}

// `call` can run several times, once per endpoint and once more after a new login, so it must be
// repeatable and must use the context and channel it is handed.
grpc::Status Client::Invoke(
    const common::Context& ctx,
    const std::function<grpc::Status(grpc::ClientContext&, const std::shared_ptr<grpc::Channel>&)>&
        call) {
  grpc::Status last;
  bool relogged = false;
  for (size_t n = 0; n < channels_.size(); ++n) {
    size_t i = current_.load() + n;
    // A ClientContext serves a single call, so each attempt gets a fresh one, bound to the same
    // `ctx`; all attempts share its deadline.
    grpc::ClientContext cc;
    common::GrpcCallBinding bind(ctx, cc);
    Prepare(cc);
    last = call(cc, Channel(i));
    if (last.ok()) {
      current_ = i % channels_.size();
      return last;
    }
    // `relogged` limits this to one login per Invoke, so a token that is refused again ends in an
    // error and not in a loop. If the login fails, the original auth error is returned.
    if (IsAuthFailure(last) && !cfg_.Username.empty() && !relogged) {
      relogged = true;
      if (Authenticate(ctx).ok()) {
        grpc::ClientContext again;
        common::GrpcCallBinding bind2(ctx, again);
        Prepare(again);
        last = call(again, Channel(i));
        if (last.ok()) return last;
      }
    }
    if (last.error_code() != grpc::StatusCode::UNAVAILABLE) return last;
  }
  return last;
}

common::Result<RangeResult> Client::GetPrefix(const common::Context& ctx,
                                              const std::string& prefix) {
  etcdserverpb::RangeRequest req;
  req.set_key(prefix);
  req.set_range_end(PrefixEnd(prefix));
  req.set_sort_order(etcdserverpb::RangeRequest::ASCEND);
  req.set_sort_target(etcdserverpb::RangeRequest::KEY);
  etcdserverpb::RangeResponse resp;
  grpc::Status s =
      Invoke(ctx, [&](grpc::ClientContext& cc, const std::shared_ptr<grpc::Channel>& ch) {
        // The lambda may run again on another endpoint, so each attempt starts from an empty
        // response.
        resp.Clear();
        return etcdserverpb::KV::NewStub(ch)->Range(&cc, req, &resp);
      });
  if (!s.ok()) return common::GrpcStatusError(s);
  RangeResult out;
  out.revision = resp.header().revision();
  for (const auto& kv : resp.kvs()) out.kvs.push_back(FromProto(kv));
  return out;
}

common::Error Client::Put(const common::Context& ctx, const std::string& key,
                          const std::string& value, int64_t lease) {
  etcdserverpb::PutRequest req;
  req.set_key(key);
  req.set_value(value);
  req.set_lease(lease);
  etcdserverpb::PutResponse resp;
  return common::GrpcStatusError(
      Invoke(ctx, [&](grpc::ClientContext& cc, const std::shared_ptr<grpc::Channel>& ch) {
        return etcdserverpb::KV::NewStub(ch)->Put(&cc, req, &resp);
      }));
}

common::Result<int64_t> Client::Delete(const common::Context& ctx, const std::string& key,
                                       bool prefix) {
  etcdserverpb::DeleteRangeRequest req;
  req.set_key(key);
  // Without a range end etcd deletes exactly the one key.
  if (prefix) req.set_range_end(PrefixEnd(key));
  etcdserverpb::DeleteRangeResponse resp;
  grpc::Status s =
      Invoke(ctx, [&](grpc::ClientContext& cc, const std::shared_ptr<grpc::Channel>& ch) {
        return etcdserverpb::KV::NewStub(ch)->DeleteRange(&cc, req, &resp);
      });
  if (!s.ok()) return common::GrpcStatusError(s);
  return resp.deleted();
}

common::Result<int64_t> Client::LeaseGrant(const common::Context& ctx, int64_t ttl_seconds) {
  etcdserverpb::LeaseGrantRequest req;
  req.set_ttl(ttl_seconds);
  etcdserverpb::LeaseGrantResponse resp;
  grpc::Status s =
      Invoke(ctx, [&](grpc::ClientContext& cc, const std::shared_ptr<grpc::Channel>& ch) {
        return etcdserverpb::Lease::NewStub(ch)->LeaseGrant(&cc, req, &resp);
      });
  if (!s.ok()) return common::GrpcStatusError(s);
  // A grant can also be refused inside a successful reply, so both places are checked.
  if (!resp.error().empty()) return common::Error(resp.error());
  return resp.id();
}

common::Error Client::LeaseRevoke(const common::Context& ctx, int64_t id) {
  etcdserverpb::LeaseRevokeRequest req;
  req.set_id(id);
  etcdserverpb::LeaseRevokeResponse resp;
  return common::GrpcStatusError(
      Invoke(ctx, [&](grpc::ClientContext& cc, const std::shared_ptr<grpc::Channel>& ch) {
        return etcdserverpb::Lease::NewStub(ch)->LeaseRevoke(&cc, req, &resp);
      }));
}

// Opens a keep-alive stream for a single request and reply, then closes it.
common::Error Client::LeaseKeepAliveOnce(const common::Context& ctx, int64_t id) {
  grpc::Status s =
      Invoke(ctx, [&](grpc::ClientContext& cc, const std::shared_ptr<grpc::Channel>& ch) {
        auto stream = etcdserverpb::Lease::NewStub(ch)->LeaseKeepAlive(&cc);
        etcdserverpb::LeaseKeepAliveRequest req;
        req.set_id(id);
        etcdserverpb::LeaseKeepAliveResponse resp;
        if (!stream->Write(req) || !stream->WritesDone() || !stream->Read(&resp))
          return stream->Finish();
        grpc::Status fin = stream->Finish();
        if (!fin.ok()) return fin;
        // etcd reports an expired or unknown lease as a reply with TTL 0, not as a failed stream.
        // NOT_FOUND makes it an error for the caller, and one that Invoke does not retry
        // elsewhere.
        if (resp.ttl() <= 0)
          return grpc::Status(grpc::StatusCode::NOT_FOUND, "etcdserver: requested lease not found");
        return grpc::Status::OK;
      });
  return common::GrpcStatusError(s);
}

// The order matters: etcd refuses to enable authentication until a root user with the root role
// exists. A failing step returns at once and leaves the earlier ones in place. This client's own
// user name does not change.
common::Error Client::EnableAuth(const common::Context& ctx, const std::string& root_password) {
  etcdserverpb::AuthUserAddRequest add;
  add.set_name("root");
  add.set_password(root_password);
  etcdserverpb::AuthUserAddResponse add_resp;
  grpc::Status s =
      Invoke(ctx, [&](grpc::ClientContext& cc, const std::shared_ptr<grpc::Channel>& ch) {
        return etcdserverpb::Auth::NewStub(ch)->UserAdd(&cc, add, &add_resp);
      });
  if (!s.ok()) return common::GrpcStatusError(s);
  etcdserverpb::AuthUserGrantRoleRequest grant;
  grant.set_user("root");
  grant.set_role("root");
  etcdserverpb::AuthUserGrantRoleResponse grant_resp;
  s = Invoke(ctx, [&](grpc::ClientContext& cc, const std::shared_ptr<grpc::Channel>& ch) {
    return etcdserverpb::Auth::NewStub(ch)->UserGrantRole(&cc, grant, &grant_resp);
  });
  if (!s.ok()) return common::GrpcStatusError(s);
  etcdserverpb::AuthEnableRequest en;
  etcdserverpb::AuthEnableResponse en_resp;
  s = Invoke(ctx, [&](grpc::ClientContext& cc, const std::shared_ptr<grpc::Channel>& ch) {
    return etcdserverpb::Auth::NewStub(ch)->AuthEnable(&cc, en, &en_resp);
  });
  return common::GrpcStatusError(s);
}

// ---- Watcher ----------------------------------------------------------------

std::unique_ptr<Watcher> Client::WatchPrefix(const std::string& prefix,
                                             std::function<void(const WatchUpdate&)> handler,
                                             std::function<void(const common::Error&)> on_error) {
  std::unique_ptr<Watcher> w(new Watcher());
  // Keeps the client alive as long as the watcher. shared_from_this needs a client owned by a
  // shared_ptr, which New provides.
  w->client_ = shared_from_this();
  w->prefix_ = prefix;
  w->handler_ = std::move(handler);
  w->on_error_ = std::move(on_error);
  // Started last, since Run reads the fields set above. The raw pointer stays valid because the
  // destructor joins the thread.
  w->thread_ = std::thread([p = w.get()] { p->Run(); });
  return w;
}

Watcher::Watcher() { std::tie(stop_ctx_, stop_) = common::WithCancel(common::Context()); }

Watcher::~Watcher() { Stop(); }

// Can be called repeatedly; the destructor calls it too. It must not be called from the handler or
// on_error, because they run on the thread joined here.
void Watcher::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = true;
    // Wakes a blocked Read. The lock ensures the context still exists, as Run clears the pointer
    // under it before the context is destroyed.
    if (stream_ctx_ != nullptr) stream_ctx_->TryCancel();
  }
  // Cuts short the pause between cycles. This and the join happen without mu_, which Run needs in
  // order to finish.
  stop_();
  if (thread_.joinable()) thread_.join();
}

void Watcher::Run() {
  // One cycle: a snapshot, then the changes after it until the stream ends.
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) return;
    }
    common::Error err;
    // This read is not tied to stop_ctx_, so the 10 s also limit how long Stop may wait for it.
    auto [ctx, cancel] = common::WithTimeout(common::Context::Background(), 10s);
    auto snap = client_->GetPrefix(ctx, prefix_);
    cancel();
    if (snap.ok()) {
      WatchUpdate first;
      first.snapshot = true;
      first.revision = snap->revision;
      first.kvs = std::move(snap->kvs);
      handler_(first);

      // Read after the snapshot, because GetPrefix may have moved on to another endpoint. The
      // stream bypasses Invoke; a token refused here is renewed by the snapshot read of the next
      // cycle.
      size_t i = client_->current_.load();
      grpc::ClientContext cc;
      client_->Prepare(cc);
      {
        std::lock_guard<std::mutex> lk(mu_);
        // Checked again in the same locked section that publishes the context: a Stop before it is
        // seen here, a later one finds the context and cancels it.
        if (stopped_) return;
        stream_ctx_ = &cc;
      }
      auto stream = etcdserverpb::Watch::NewStub(client_->Channel(i))->Watch(&cc);
      etcdserverpb::WatchRequest req;
      auto* create = req.mutable_create_request();
      create->set_key(prefix_);
      create->set_range_end(PrefixEnd(prefix_));
      // A snapshot at revision 41 is followed by changes from 42 on, so none is lost or repeated
      // in between.
      create->set_start_revision(first.revision + 1);
      etcdserverpb::WatchResponse resp;
      if (stream->Write(req)) {
        while (stream->Read(&resp)) {
          if (resp.canceled()) break;  // compacted or refused: start over
          // Any accepted response counts, even one without events such as the reply that confirms
          // the watch; the next pause is then short again.
          backoff_.Reset();
          if (resp.events_size() == 0) continue;
          WatchUpdate up;
          up.revision = resp.header().revision();
          for (const auto& ev : resp.events()) {
            Event e;
            e.type = ev.type() == mvccpb::Event::DELETE ? Event::Type::Delete : Event::Type::Put;
            e.kv = FromProto(ev.kv());
            up.events.push_back(std::move(e));
          }
          handler_(up);
        }
      }
      // After a break the stream may still be open, and Finish would wait for the server to end
      // it.
      cc.TryCancel();
      grpc::Status s = stream->Finish();
      {
        std::lock_guard<std::mutex> lk(mu_);
        // `cc` ends with this block, so Stop must no longer find it. A requested stop returns
        // here, before on_error could report it as a lost stream.
        stream_ctx_ = nullptr;
        if (stopped_) return;
      }
      err = s.ok() ? common::Error("etcd watch canceled: " + resp.cancel_reason()) : common::GrpcStatusError(s);
      if (!s.ok() && s.error_code() == grpc::StatusCode::UNAVAILABLE) {
        // The index may run past the end, as Channel() wraps it: with three endpoints, 2 + 1 leads
        // back to the first.
        client_->current_ = i + 1;  // try the next endpoint
      }
    } else {
      err = snap.error();
    }
    if (on_error_) on_error_(err);
    // A false result means the pause was ended by Stop.
    if (!backoff_.Wait(stop_ctx_)) return;
  }
}

}  // namespace vantor::apiclient::etcd
