#include "framework/host/build_info.h"

namespace vantor::framework {

const BuildInfo& GetBuildInfo() {
  static const BuildInfo info{VANTOR_BUILD_VERSION, VANTOR_BUILD_COMMIT, VANTOR_BUILD_TYPE,
                              VANTOR_BUILD_V8};
  return info;
}

}  // namespace vantor::framework
