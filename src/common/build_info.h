// What a binary says of its build: the version, the commit it was built
// from and the build type, all fixed when it was built. Read-only; safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace vantor::common {

std::string_view BuildVersion();  // "v4.1.6"
std::string_view BuildCommit();   // the commit's short hash, "unknown" outside git
std::string_view BuildType();     // CMAKE_BUILD_TYPE: "RelWithDebInfo", ...

// The text `--version` prints: "<program> <version>", then "commit",
// "build" and, when `v8` is given (a binary that runs scripts), "V8" lines.
std::string VersionText(std::string_view program, std::string_view v8 = {});

// Whether the command line is a request for the version (the one argument
// "--version").
bool IsVersionRequest(int argc, char** argv);

}  // namespace vantor::common
