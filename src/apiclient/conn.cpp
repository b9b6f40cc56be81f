/*
 * Keeps a list of usable instances of one service and sends gRPC or HTTP calls to them in turn.
 * The factories build an InstanceSet, start it and hand it to a Conn or RestClient, whose Invoke
 * asks Next for one member per call. Start fills the list from a single registry read and then
 * leaves it to the watch, which swaps in a new list through Update under the mutex that Next also
 * takes. Members are shared and constant, so a running call keeps its address and channel even
 * when an update drops that instance.
 */
#include "apiclient/conn.h"

#include <curl/curl.h>

#include <exception>

#include "common/grpc_util.h"
#include "logger/logger.h"
#include "platformerrors/response_error.h"

namespace vantor::apiclient {

namespace {

using namespace std::chrono_literals;

logger::Logger Log() {
  // The context is built once, on first use; the default logger is fetched anew on each call.
  static const common::Context ctx =
      logger::NewModuleContext(common::Context::Background(), "平台客户端");
  return logger::Default().WithContext(ctx);
}

// `Limit` counts units of 1048576 bytes and 0 stands for 100, giving 104857600. The 64-bit product
// keeps large limits from overflowing before NewChannel caps them.
int64_t LimitBytes(const Config& cfg) {
  int64_t limit = cfg.Limit == 0 ? 100 : cfg.Limit;
  return limit * 1048576;
}

std::shared_ptr<grpc::Channel> NewChannel(const std::string& address, const Config& cfg) {
  grpc::ChannelArguments args;
  // gRPC takes an int here: a `Limit` of 4096 would be 4294967296 bytes and is cut to 2147483647.
  int64_t bytes = std::min<int64_t>(LimitBytes(cfg), INT32_MAX);
  args.SetMaxReceiveMessageSize(static_cast<int>(bytes));
  args.SetMaxSendMessageSize(static_cast<int>(bytes));
  // Client-side health checking through the standard health service (its
  // Watch method, service name empty).
  args.SetServiceConfigJSON(
      R"({"loadBalancingConfig":[{"round_robin":{}}],"healthCheckConfig":{"serviceName":""}})");
  // Caps the growing wait between connection attempts at two seconds, so an instance that comes
  // back is soon used again.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// Renders the discovery context the way the debug lines show it.
constexpr const char* kDiscoveryContext = "context.Background";

}  // namespace

// ---- InstanceSet ----------------------------------------------------------------

InstanceSet::InstanceSet(std::string service, std::string scheme, Config cfg)
    : service_(std::move(service)), scheme_(std::move(scheme)), cfg_(std::move(cfg)) {
  // Reads the fields, since the parameters have been moved from by now.
  selection_ = SelectionMetadata(cfg_, service_);
}

// The watch callback holds `this`, so the watch has to end before the fields are destroyed.
InstanceSet::~InstanceSet() { Stop(); }

common::Error InstanceSet::Start(std::shared_ptr<Registry> registry) {
  // One read first, so that an unreachable registry fails the dial and the
  // first calls already see the instances registered now.
  auto [ctx, cancel] = common::WithTimeout(common::Context::Background(),
                                           std::chrono::seconds(cfg_.Timeout ? cfg_.Timeout : 120));
  auto first = registry->GetService(ctx, service_);
  cancel();
  VANTOR_RETURN_IF_ERROR(first);
  // Fills the list before the watch starts, so this first call cannot overlap with one from the
  // callback.
  Update(*first);
  watcher_ =
      registry->Watch(service_, [this](const std::vector<ServiceInstance>& list) { Update(list); });
  return common::Error();
}

// Does nothing before Start has succeeded. The member list stays, so Next goes on handing out the
// last known instances.
void InstanceSet::Stop() {
  if (watcher_) watcher_->Stop();
}

// `list` is the full set of instances, not a change to it: whatever is missing from it is dropped,
// and an empty list leaves no members.
void InstanceSet::Update(const std::vector<ServiceInstance>& list) {
  logger::Logger log = Log();
  if (cfg_.Debug) {
    log.Debugf("client context: %+v metadata %+v", kDiscoveryContext, selection_);
  }
  std::vector<std::shared_ptr<const Member>> next;
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& in : list) {
    std::string address = in.Endpoint(scheme_);
    if (cfg_.Debug) {
      log.Debugf("client metadata nodes, Scheme: %s, Metadata: %+v, Address: %s", scheme_,
                 in.Metadata, address);
    }
    // Leaves out instances with no address for the wanted scheme and those whose metadata does not
    // fit the selection.
    if (address.empty() || !MatchMetadata(selection_, in.Metadata)) continue;
    // Keep the channel of an instance that stays.
    std::shared_ptr<grpc::Channel> channel;
    for (const auto& m : members_) {
      // Both address and ID must match. An instance registered again under a new ID gets a new
      // channel, while an unchanged one keeps its open connection.
      if (m->address == address && m->instance.ID == in.ID) channel = m->channel;
    }
    // Members for "http" keep a null channel, which Next treats as usable.
    if (!channel && scheme_ == "grpc") channel = NewChannel(address, cfg_);
    next.push_back(std::make_shared<const Member>(Member{in, address, channel}));
  }
  members_ = std::move(next);
}

// Walks the ring once from the shared counter. With 3 members and a counter of 4 it starts at
// index 1; if that channel is failing it returns index 2 and sets the counter to 6, so the next
// call starts at index 0.
std::shared_ptr<const InstanceSet::Member> InstanceSet::Next() {
  std::lock_guard<std::mutex> lk(mu_);
  if (members_.empty()) return nullptr;
  size_t n = members_.size();
  size_t start = next_.fetch_add(1);
  for (size_t k = 0; k < n; ++k) {
    const auto& m = members_[(start + k) % n];
    // Passing true also asks an idle channel to connect, so looking at a member starts bringing it
    // up.
    if (!m->channel || m->channel->GetState(true) != GRPC_CHANNEL_TRANSIENT_FAILURE) {
      // Moves past the member actually chosen. Otherwise the one after a failing member would be
      // picked twice in a row.
      next_ = start + k + 1;
      return m;
    }
  }
  // With every channel failing, one is returned all the same, so the caller gets the transport's
  // own error and not "no instance".
  return members_[start % n];
}

size_t InstanceSet::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return members_.size();
}

// ---- Factories -----------------------------------------------------------------

common::Result<std::shared_ptr<Conn>> CreateConn(const std::string& service,
                                                 std::shared_ptr<Registry> registry,
                                                 std::vector<std::shared_ptr<CallCredential>> opts,
                                                 const Config& in) {
  Config cfg = in;
  // LimitBytes applies the same default; setting it here makes the log line and the stored config
  // show the limit in effect.
  if (cfg.Limit == 0) cfg.Limit = 100;
  Log().Infof("grpc create conn,serviceName: %s config: %+v", service, cfg);
  // Lives on the heap because the watch callback keeps its address, which must not change when
  // ownership passes to the connection.
  auto set = std::make_unique<InstanceSet>(service, "grpc", cfg);
  VANTOR_RETURN_IF_ERROR(set->Start(std::move(registry)));
  return std::make_shared<Conn>(service, cfg, std::move(opts), std::move(set));
}

common::Result<std::shared_ptr<RestClient>> CreateRestConn(const std::string& service,
                                                           std::shared_ptr<Registry> registry,
                                                           std::vector<RestMiddleware> middleware,
                                                           const Config& in) {
  Config cfg = in;
  Log().Infof("http create conn,serviceName: %s config: %+v", service, cfg);
  auto set = std::make_unique<InstanceSet>(service, "http", cfg);
  VANTOR_RETURN_IF_ERROR(set->Start(std::move(registry)));
  return std::make_shared<RestClient>(service, cfg, std::move(middleware), std::move(set));
}

// ---- Conn ---------------------------------------------------------------------

common::Error Conn::Invoke(const common::Context& ctx, const std::string& method,
                           const UnaryCall& call) {
  try {
    auto member = set_->Next();
    if (!member) {
      return common::GrpcStatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                      "no instance of service \"" + service_ + "\" is available"));
    }
    Metadata md = OutgoingMetadata(ctx);
    // Credentials run in order and each sees the pairs added before it; a later one overwrites an
    // equal key. The first error ends the call before anything is sent.
    for (const auto& cred : opts_) {
      auto extra = cred->GetRequestMetadata(ctx, method, md);
      VANTOR_RETURN_IF_ERROR(extra);
      for (const auto& [k, v] : *extra) md[k] = v;
    }
    grpc::ClientContext cc;
    for (const auto& [k, v] : md) {
      // gRPC accepts only lower-case metadata keys.
      std::string key = k;
      std::transform(key.begin(), key.end(), key.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      cc.AddMetadata(key, v);
    }
    // Declared after `cc`, so it is destroyed before the context it is bound to.
    common::GrpcCallBinding bind(ctx, cc, std::chrono::seconds(cfg_.Timeout));
    return common::GrpcStatusError(call(cc, member->channel));
  } catch (const std::exception& e) {
    return common::Errorf("panic: %s", e.what());
  } catch (...) {
    return common::Error("panic: unknown fault in a gRPC call");
  }
}

// Ends the registry watch but not the calls in progress.
void Conn::Close() { set_->Stop(); }

// ---- RestClient ------------------------------------------------------------------

namespace {

// libcurl takes any return value other than the number of bytes offered as a write error and ends
// the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which Invoke turns into the
// context's error.
int Progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const common::Context*>(p)->Done() ? 1 : 0;
}

std::string Escape(CURL* curl, const std::string& s) {
  // The result belongs to libcurl and must go back through curl_free, which accepts null.
  char* e = curl_easy_escape(curl, s.c_str(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

}  // namespace

common::Error RestClient::Invoke(const common::Context& ctx, RestRequest req,
                                 common::Json* result) {
  static std::once_flag curl_once;
  // Global set-up has to be complete before the first handle is made, even when several threads
  // send their first request together.
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Middleware edits this call's own copy of the request, each seeing what the one before it
  // changed.
  for (const auto& mw : middleware_) {
    VANTOR_RETURN_IF_ERROR(mw(ctx, req));
  }
  auto member = set_->Next();
  if (!member) {
    return common::Errorf("no instance of service \"%s\" is available", service_);
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return common::Error("curl_easy_init failed");
  // `Path` goes in as given; just the query is escaped. Path "/a" with x=1 and y=2 ends as
  // "/a?x=1&y=2".
  std::string url = "http://" + member->address + req.Path;
  char sep = '?';
  for (const auto& [k, v] : req.Query) {
    url += sep + Escape(curl, k) + "=" + Escape(curl, v);
    sep = '&';
  }
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.Header)
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  if (!req.Body.empty()) {
    // libcurl keeps this pointer without copying, so `req` must stay unchanged until the transfer
    // is over. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.Body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // Keeps libcurl from using signals for time-outs, which is needed in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The asterisk turns proxies off for every host, including one set in the environment, so the
  // instance is reached directly.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // The shorter of `Timeout` and the context's remaining time applies: 30 s configured with 5 s
  // left gives 5000 ms.
  long timeout_ms = static_cast<long>(cfg_.Timeout) * 1000;
  if (auto d = ctx.Deadline()) {
    long left = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*d - common::Clock::now()).count());
    // A deadline already passed gives 1 ms, because 0 would mean no limit to libcurl.
    left = std::max(left, 1L);
    if (timeout_ms == 0 || left < timeout_ms) timeout_ms = left;
  }
  if (timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Progress is called only while this option is off, and it is what lets a cancelled context end
  // the transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Stays 0 when no response head arrived, which the error branch below relies on.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    // A cancelled or expired context is reported as such rather than as a libcurl failure.
    if (rc == CURLE_ABORTED_BY_CALLBACK && !ctx.Err().ok()) return ctx.Err();
    if (status != 0 && (status < 200 || status > 299)) {
      // The answer's head arrived but its body could not be read.
      return platformerrors::NewMsg("未知原因,解析响应错误,%v", curl_easy_strerror(rc));
    }
    return common::Errorf("%s %s: %s", req.Method, url, curl_easy_strerror(rc));
  }
  if (status < 200 || status > 299) return platformerrors::ParseBody(status, body);
  // An empty 2xx body leaves `result` untouched.
  if (result != nullptr && !body.empty()) {
    auto j = common::ParseJSON(body);
    VANTOR_RETURN_IF_ERROR(j);
    *result = std::move(*j);
  }
  return common::Error();
}

void RestClient::Close() { set_->Stop(); }

}  // namespace vantor::apiclient
