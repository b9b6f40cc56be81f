/*
 * Finds the instances of a service from JSON records kept in etcd, and decides by metadata which
 * of them suit a caller. Both the one-time read and the watch fetch by key prefix, parse each
 * value and keep only records whose own name equals the requested one. The watch also holds a map
 * from etcd key to instance, which it updates from snapshots and events and hands on as a complete
 * list. Metadata selection is separate: neither lookup applies it, so the caller has to.
 */
#include "apiclient/registry.h"

#include "logger/logger.h"

namespace vantor::apiclient {

namespace {

logger::Logger RegistryLog() {
  static const common::Context ctx =
      logger::NewModuleContext(common::Context::Background(), "平台客户端");
  return logger::Default().WithContext(ctx);
}

// There is no trailing slash, so the prefix for "order" also covers the keys of "orders". The name
// checks in GetService and Watch remove such neighbours.
std::string Prefix(const std::string& service) {
  return std::string(RegistryNamespace) + "/" + service;
}

}  // namespace

std::string ServiceInstance::Endpoint(std::string_view scheme) const {
  std::string want = std::string(scheme) + "://";
  for (const auto& e : Endpoints) {
    if (e.rfind(want, 0) == 0) {
      std::string hp = e.substr(want.size());
      if (auto p = hp.find_first_of("/?"); p != std::string::npos) hp = hp.substr(0, p);
      return hp;
    }
  }
  return "";
}

common::Printable ServiceInstance::ToPrintable() const {
  return common::PrintRecordBuilder()
      .Field("ID", ID)
      .Field("Name", Name)
      .Field("Version", Version)
      .Field("Metadata", Metadata)
      .Field("Endpoints", Endpoints)
      .Build();
}

common::Result<ServiceInstance> ParseInstance(std::string_view value) {
  auto j = common::ParseJSON(value);
  VANTOR_RETURN_IF_ERROR(j);
  if (!j->is_object()) return common::Error("service instance record is not a JSON object");
  ServiceInstance in;
  common::JsonRecordReader r(*j, "ServiceInstance");
  r.Field("id", in.ID)
      .Field("name", in.Name)
      .Field("version", in.Version)
      .Field("metadata", in.Metadata)
      .Field("endpoints", in.Endpoints);
  VANTOR_RETURN_IF_ERROR(r.Finish());
  if (in.Endpoints.empty()) return common::Error("service instance record has no endpoints");
  return in;
}

std::string EncodeInstance(const ServiceInstance& in) {
  common::Json j{{"id", in.ID},
                 {"name", in.Name},
                 {"version", in.Version},
                 {"metadata", in.Metadata},
                 {"endpoints", in.Endpoints}};
  auto s = common::EncodeJSON(j);
  // The fallback "{}" is a record that ParseInstance rejects, since it has no endpoints.
  return s.ok() ? *s : "{}";
}

// The two sources are never merged: a single pair in the service's own entry hides all of the
// general metadata.
std::map<std::string, std::string> SelectionMetadata(const Config& cfg,
                                                     const std::string& service) {
  if (auto it = cfg.Services.find(service);
      it != cfg.Services.end() && !it->second.Metadata.empty()) {
    return it->second.Metadata;
  }
  return cfg.Metadata;
}

// The test runs over the instance's pairs, not the selection's. Selection {zone=a, env=x} accepts
// an instance with {zone=a}, but rejects {zone=a, tier=1} because the selection has no "tier".
bool MatchMetadata(const std::map<std::string, std::string>& selection,
                   const std::map<std::string, std::string>& instance) {
  if (selection.empty()) return true;
  if (instance.empty()) return false;
  for (const auto& [k, v] : instance) {
    auto it = selection.find(k);
    if (it == selection.end() || it->second != v) return false;
  }
  return true;
}

common::Result<std::vector<ServiceInstance>> Registry::GetService(const common::Context& ctx,
                                                                  const std::string& service) {
  auto r = etcd_->GetPrefix(ctx, Prefix(service));
  VANTOR_RETURN_IF_ERROR(r);
  std::vector<ServiceInstance> out;
  for (const auto& kv : r->kvs) {
    auto in = ParseInstance(kv.value);
    // An invalid record is dropped without a log line here, while Watch warns about it.
    if (in.ok() && in->Name == service) out.push_back(std::move(*in));
  }
  return out;
}

std::unique_ptr<etcd::Watcher> Registry::Watch(
    const std::string& service,
    std::function<void(const std::vector<ServiceInstance>&)> on_change) {
  // Key → instance, owned by the watcher's thread.
  auto current = std::make_shared<std::map<std::string, ServiceInstance>>();
  // Rejected records are erased as well as skipped, because a put may overwrite a key that held a
  // valid instance; otherwise the outdated instance would stay in the list.
  auto accept = [service](const etcd::KeyValue& kv, std::map<std::string, ServiceInstance>& into) {
    auto in = ParseInstance(kv.value);
    if (!in.ok()) {
      RegistryLog().Warnf("忽略无效的服务注册记录, key = %s, %v", kv.key, in.error());
      into.erase(kv.key);
      return;
    }
    if (in->Name != service) {
      into.erase(kv.key);
      return;
    }
    into[kv.key] = std::move(*in);
  };
  return etcd_->WatchPrefix(
      Prefix(service),
      [current, accept, on_change](const etcd::WatchUpdate& up) {
        if (up.snapshot) {
          // A snapshot replaces the whole state. Instances deleted while the stream was down
          // produce no delete event, so merging would keep them forever.
          current->clear();
          for (const auto& kv : up.kvs) accept(kv, *current);
        }
        for (const auto& ev : up.events) {
          if (ev.type == etcd::Event::Type::Delete) {
            current->erase(ev.kv.key);
          } else {
            accept(ev.kv, *current);
          }
        }
        std::vector<ServiceInstance> list;
        for (const auto& [k, v] : *current) list.push_back(v);
        // Runs for every update, even if the list is empty or unchanged because the record was
        // rejected. The list is in etcd key order.
        on_change(list);
      },
      [service](const common::Error& e) {
        RegistryLog().Warnf("服务发现监听中断, 服务 = %s, %v", service, e);
      });
}

}  // namespace vantor::apiclient
