// The host side of the scripts' CommonJS `require`: finding a module by
// Node's lookup rules inside the modules directory [script.modulesDir],
// reading its text and compiling it as a module function. The prelude's
// `makeRequire` builds `require` (its cache, `module`, `exports`) on top of
// the host object made here.
//
// Lookup never leaves the modules directory: a name or a package's "main"
// that leads outside it is not found. The functions here keep no state;
// the host object's callbacks run on the thread of the environment that
// calls them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <v8.h>

namespace vantor::script {

// The modules directory `modules_dir` names (empty: the process's working
// directory at the time of the call), absolute and lexically normal.
std::filesystem::path ModulesRoot(const std::string& modules_dir);

// The file `name` resolves to when required from the module in directory
// `dir` (empty: the root itself), under `root` (see ModulesRoot): a relative
// name ("./x", "../x", ".", "..") from `dir`, an absolute one as it is,
// any other through the node_modules folders from `dir` up to the root and
// then the root itself. Each candidate is tried as a file, with ".js" and
// ".json" added, and as a directory (its package.json "main", then
// index.js, index.json). Nothing when no candidate inside `root` exists.
std::optional<std::filesystem::path> ResolveModule(const std::filesystem::path& root,
                                                   const std::string& dir, const std::string& name);

// The object `makeRequire` takes: `resolve(dir, name)` (the path, or a
// thrown "Cannot find module" error with code MODULE_NOT_FOUND),
// `read(path)`, `compile(text, path)` (a function of exports, require,
// module, __filename and __dirname) and `dirname(path)`. `modules_dir` is
// read at each lookup and must outlive the context.
v8::Local<v8::Object> NewModuleHost(v8::Local<v8::Context> ctx, const std::string* modules_dir);

}  // namespace vantor::script
