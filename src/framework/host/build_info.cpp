/*
 * Joins the build's version, commit, type and V8 version into one record, built on first call.
 */
#include "framework/host/build_info.h"

#include "common/build_info.h"

namespace vantor::framework {

const BuildInfo& GetBuildInfo() {
  static const BuildInfo info{common::BuildVersion(), common::BuildCommit(), common::BuildType(),
                              VANTOR_BUILD_V8};
  return info;
}

}  // namespace vantor::framework
