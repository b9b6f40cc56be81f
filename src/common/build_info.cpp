/*
 * Returns build facts baked in as macros, each falling back to "unknown" when the build defines
 * none, and formats them as one line per fact.
 */
#include "common/build_info.h"

#ifndef VANTOR_BUILD_VERSION
#define VANTOR_BUILD_VERSION "unknown"
#endif
#ifndef VANTOR_BUILD_COMMIT
#define VANTOR_BUILD_COMMIT "unknown"
#endif
#ifndef VANTOR_BUILD_TYPE
#define VANTOR_BUILD_TYPE "unknown"
#endif

namespace vantor::common {

std::string_view BuildVersion() { return VANTOR_BUILD_VERSION; }
std::string_view BuildCommit() { return VANTOR_BUILD_COMMIT; }
std::string_view BuildType() { return VANTOR_BUILD_TYPE; }

std::string VersionText(std::string_view program, std::string_view v8) {
  std::string out;
  out.append(program).append(" ").append(BuildVersion()).append("\n");
  out.append("commit ").append(BuildCommit()).append("\n");
  // The fallback macro covers only an undefined type; one defined as an empty string is caught
  // here.
  out.append("build ").append(BuildType().empty() ? "unknown" : BuildType()).append("\n");
  if (!v8.empty()) out.append("V8 ").append(v8).append("\n");
  return out;
}

bool IsVersionRequest(int argc, char** argv) {
  // argv[0] counts too, so "prog --version" matches and "prog --version x" does not.
  return argc == 2 && argv[1] != nullptr && std::string_view(argv[1]) == "--version";
}

}  // namespace vantor::common
