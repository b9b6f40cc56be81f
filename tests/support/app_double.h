// The base of the tests' and benchmarks' applications: what a test double of
// `framework::App` does not care about, answered as an application without
// a broker or driver-manager link would (an empty configuration, no figures,
// no listener, no state store, the platform calls refused). A double
// implements the device and point operations it records and may override
// any of the others. Safe for concurrent use as far as the double's own
// members are.
#pragma once

#include <memory>
#include <string>

#include "framework/host/app.h"
#include "framework/host/group_id.h"

namespace vantor::testsupport {

class AppDouble : public framework::App {
 public:
  const framework::Config& Configuration() const override {
    static const framework::Config kNone;
    return kNone;
  }
  std::string GroupID() const override { return group_.Get(); }
  void SetGroupID(std::string id) override { group_.Set(std::move(id)); }
  common::Error FindDevice(const common::Context&, const std::string&, const std::string&,
                           common::Json&) override {
    return common::Error("未建立驱动管理连接");
  }
  common::Error UpdateTableData(const common::Context&, const std::string&, const std::string&,
                                const common::Json&) override {
    return common::Error("未建立驱动管理连接");
  }
  common::Error WriteEvent(const common::Context&, const framework::entity::Event&) override {
    return common::Error("未建立驱动管理连接");
  }
  common::Error WriteWarning(const common::Context&, const framework::entity::Warn&) override {
    return common::Error("未连接消息队列");
  }
  common::Error WriteWarningRecovery(const common::Context&, const std::string&, const std::string&,
                                     const framework::entity::WarnRecovery&) override {
    return common::Error("未连接消息队列");
  }
  void Log(const std::string&, const common::Json&) override {}
  framework::metrics::Registry* Metrics() override { return nullptr; }
  framework::DiagRoutes* MetricsRoutes() override { return nullptr; }
  framework::state::StateStore* State() override { return nullptr; }
  std::shared_ptr<framework::ManagerConnection> Connect(
      std::shared_ptr<framework::Driver>) override {
    return nullptr;
  }

 private:
  framework::GroupIdCell group_;
};

}  // namespace vantor::testsupport
