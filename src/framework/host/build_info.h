// What the build put into the binaries, for the build-info series: the
// version, commit and build type (common/build_info.h) and the V8 version of
// the script engine's headers, for code that does not link the engine.
// Fixed at build time; safe to read from any thread.
#pragma once

#include <string_view>

namespace vantor::framework {

struct BuildInfo {
  std::string_view version;     // "v4.1.6"
  std::string_view commit;      // abbreviated commit id; "unknown" outside a git checkout
  std::string_view build_type;  // "RelWithDebInfo", "Release", "Debug"
  std::string_view v8;          // major, minor, build and patch, as libnode's headers give them
};

const BuildInfo& GetBuildInfo();

}  // namespace vantor::framework
