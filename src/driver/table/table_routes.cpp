/*
 * Builds the routes and request handlers for the tables of one start request. Register has to run
 * for each model first, because it fills the router and the handler map. WarmUp and sendCommand
 * then only read that map: the first queues executor builds on a lane of the request stage, the
 * second finds the handler for a command's table.
 */
#include "driver/table/table_routes.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "driver/config/text.h"
#include "logger/logger.h"

namespace vantor::driver {

HttpServer::HttpServer(framework::App* app, int port, ClientAttacher client, ServerOptions opts)
    : port_(port),
      app_(app),
      client_(std::move(client)),
      opts_(std::move(opts)),
      service_(std::make_shared<Router>()) {
  // One command client for all models: connections to a device host are
  // reused whichever model's command reaches it.
  if (!opts_.Handler.Commands) {
    opts_.Handler.Commands = std::make_shared<DeviceClient>(opts_.Handler.Device);
  }
  // One reaper of idle executors for all models (the driver hands in the one
  // it keeps across starts).
  if (!opts_.Handler.Pool.Reaper)
    opts_.Handler.Pool.Reaper = std::make_shared<script::PoolReaper>();
}

// The flag goes up before the lane is dropped, so warm-up jobs still queued return at once instead
// of building executors. Each job holds its own reference to the flag and can read it after the
// server is gone.
HttpServer::~HttpServer() {
  warmEnded_->store(true);
  warmLane_.reset();
}

// Does nothing on a second call, since the lane then exists, or before a handler is registered.
void HttpServer::WarmUp(size_t budget) {
  if (!opts_.Handler.Stage || budget == 0 || handlers_.empty() || warmLane_) return;
  warmLane_ = opts_.Handler.Stage->AddLane(handlers_.size(), 1);
  // With a budget of 10 and 4 tables the share is 2, and the remaining 2 are not handed out. With
  // 3 and 5 tables the share is 1, and the first three tables in id order get one each.
  const size_t share = std::max<size_t>(1, budget / handlers_.size());
  for (const auto& [id, handler] : handlers_) {
    if (budget == 0) break;
    const size_t n = std::min({share, budget, handler->parseVmPool().Size()});
    budget -= n;
    // A queued job must not keep a handler alive; if the handler has gone by then, the job does
    // nothing.
    std::weak_ptr<ModelHandler> weak = handler;
    if (!warmLane_->TryPost([weak, n, ended = warmEnded_] {
          if (ended->load()) return;
          if (auto h = weak.lock()) h->Warm(n);
        })) {
      break;
    }
  }
}

std::unique_ptr<HttpServer> NewServer(framework::App* app, int port, ClientAttacher client,
                                      ServerOptions opts) {
  return std::make_unique<HttpServer>(app, port, std::move(client), std::move(opts));
}

common::Error HttpServer::Register(const common::Context& ctx, const Model& model) {
  const Settings& settings = model.Config.Settings;
  try {
    auto handler = NewHandler(app_, model, client_, opts_.Handler);
    VANTOR_RETURN_IF_ERROR(handler);

    std::string path(TrimSpace(settings.Path));
    // Drops a prefix the setting already carries so that it is not doubled: "/vantor/a" becomes
    // "/a" and is served as "/vantor/a". The "/" test leaves "/vantorx" whole, which is served as
    // "/vantor/vantorx".
    if (path.size() > kDriverPrefix.size() && path.starts_with(kDriverPrefix) &&
        path[kDriverPrefix.size()] == '/') {
      path.erase(0, kDriverPrefix.size());
    }
    std::string full = std::string(kDriverPrefix) + path;
    // An invalid path template gives a route that never matches, and nothing
    // reports it: the model's other settings are checked before this, and
    // devices calling such a path get 404.
    (void)service_->Handle(full, settings.IsPrefix, handler.value());
    if (settings.StripPrefix) (void)service_->Handle(path, settings.IsPrefix, handler.value());

    // A later model with the same id takes this entry over, and commands then go to its handler.
    handlers_[model.Id] = handler.value();
    logger::Default().InfoContext(ctx, "表接口已注册: 设备表=%s,请求路径=%s,请求方式=%v", model.Id,
                                  full, settings.Method);
    if (settings.StripPrefix) {
      logger::Default().InfoContext(ctx, "表接口注册: 设备表=%s,请求路径=%s,请求方式=%v", model.Id,
                                    settings.Path, settings.Method);
    }
  } catch (const std::exception& e) {
    logger::Default().ErrorContext(ctx,
                                   "注册表接口: 设备表=%s,请求路径=%s,请求方式=%v. 注册失败, %+v",
                                   model.Id, settings.Path, settings.Method, e.what());
  } catch (...) {
    logger::Default().ErrorContext(ctx,
                                   "注册表接口: 设备表=%s,请求路径=%s,请求方式=%v. 注册失败, %+v",
                                   model.Id, settings.Path, settings.Method, "unknown fault");
  }
  return {};
}

common::Result<CommandResult> HttpServer::sendCommand(const common::Context& ctx,
                                                      const std::string& tableId,
                                                      const std::string& deviceId,
                                                      const std::string& serialNo,
                                                      const Command& cmd) {
  // The lookup below would fail as well; the separate check lets the message say that no table at
  // all is registered.
  if (handlers_.empty()) {
    return common::Error("当前未注册任何接口, 请确保添加设备后重启驱动");
  }
  auto it = handlers_.find(tableId);
  if (it == handlers_.end()) {
    return common::Error(
        "未找到设备表的相关信息, 可能该设备表内没有添加设备或创建设备表后未重启驱动");
  }
  return it->second->sendCommand(ctx, tableId, deviceId, serialNo, cmd);
}

}  // namespace vantor::driver
