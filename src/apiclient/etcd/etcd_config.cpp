/*
 * Prints the etcd settings for logs and fills them from the settings store; both functions name
 * the same fields in the same order, so a new setting has to be added to each.
 */
#include "apiclient/etcd/etcd_config.h"

#include "logger/logger.h"

namespace vantor::apiclient {

// The password goes through logger::Mask before it enters the record, so the printed form does not
// carry the plain value.
common::Printable EtcdConfig::ToPrintable() const {
  return common::PrintRecordBuilder()
      .Field("Endpoints", Endpoints)
      .Field("AutoSyncInterval", AutoSyncInterval)
      .Field("DialTimeout", DialTimeout)
      .Field("DialKeepAliveTime", DialKeepAliveTime)
      .Field("DialKeepAliveTimeout", DialKeepAliveTimeout)
      .Field("MaxCallSendMsgSize", MaxCallSendMsgSize)
      .Field("MaxCallRecvMsgSize", MaxCallRecvMsgSize)
      .Field("Username", Username)
      .Field("Password", common::Printable::Owned(logger::Mask(Password)))
      .Field("RejectOldCluster", RejectOldCluster)
      .Field("PermitWithoutStream", PermitWithoutStream)
      .Build();
}

common::Error DecodeEtcdConfig(const settings::ConfigStore& store, EtcdConfig& out) {
  // The calls below chain on one reader, and their outcome is returned only by Finish, so its
  // result must not be dropped.
  settings::SettingsReader r(store, "etcd", "");
  r.StrList("Endpoints", out.Endpoints)
      .Duration("AutoSyncInterval", out.AutoSyncInterval)
      .Duration("DialTimeout", out.DialTimeout)
      .Duration("DialKeepAliveTime", out.DialKeepAliveTime)
      .Duration("DialKeepAliveTimeout", out.DialKeepAliveTimeout)
      .Int("MaxCallSendMsgSize", out.MaxCallSendMsgSize)
      .Int("MaxCallRecvMsgSize", out.MaxCallRecvMsgSize)
      .Str("Username", out.Username)
      .Str("Password", out.Password)
      .Bool("RejectOldCluster", out.RejectOldCluster)
      .Bool("PermitWithoutStream", out.PermitWithoutStream);
  return r.Finish();
}

}  // namespace vantor::apiclient
