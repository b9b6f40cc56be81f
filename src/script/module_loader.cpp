/*
 * Serves a script's `require` from disk: V8 callbacks resolve a name to a path, read a file,
 * compile its text and give a path's directory. NewModuleHost binds them into one object, and only
 * the resolving callback carries data, a pointer to the caller's directory string. That callback
 * derives the root afresh on each call and passes it to ResolveModule, which builds candidate
 * paths for ResolveCandidate, where the containment check sits. A failed lookup, read or compile
 * reaches the script as a thrown exception.
 */
#include "script/module_loader.h"

#include <fstream>
#include <sstream>
#include <string_view>

#include "common/json.h"
#include "script/value.h"

namespace vantor::script {
namespace fs = std::filesystem;

namespace {

// The converted pointer is null when the value has no string form; the length is then 0 and the
// result empty.
std::string ModuleArgText(v8::Isolate* iso, v8::Local<v8::Value> v) {
  v8::String::Utf8Value u(iso, v);
  return std::string(*u ? *u : "", static_cast<size_t>(u.length()));
}

// Whether `p` lies inside `root` (both lexically normal absolute paths).
bool Within(const fs::path& root, const fs::path& p) {
  // Compares whole path components, not characters: under root /srv/mods, /srv/mods/a.js matches,
  // but /srv/mods2/a.js fails at the third component.
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // trailing separator of the root
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Node's file and directory lookup for one candidate path.
std::optional<fs::path> ResolveCandidate(const fs::path& root, const fs::path& candidate) {
  fs::path p = candidate.lexically_normal();
  // Normalizing comes first so that `..` parts are folded before this check: under root /m,
  // /m/a/../../x is tested as /x and refused.
  if (!Within(root, p)) return std::nullopt;
  if (IsFile(p)) return p;
  for (const char* ext : {".js", ".json"}) {
    fs::path q = p;
    // Appends instead of replacing an extension, so `lib.min` is tried as `lib.min.js`.
    q += ext;
    if (IsFile(q)) return q;
  }
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return std::nullopt;
  fs::path pkg = p / "package.json";
  if (IsFile(pkg)) {
    std::ifstream in(pkg);
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions off, malformed JSON gives a discarded value, which is no object, so the
    // lookup goes on to the index files.
    auto doc = common::Json::parse(ss.str(), nullptr, false);
    if (doc.is_object() && doc.contains("main") && doc["main"].is_string()) {
      fs::path main = (p / doc["main"].get<std::string>()).lexically_normal();
      // `main` can climb out with `..`, or be absolute, in which case `/` drops `p`; the joined
      // path therefore needs its own check.
      if (Within(root, main)) {
        if (IsFile(main)) return main;
        for (const char* ext : {".js", ".json"}) {
          fs::path q = main;
          q += ext;
          if (IsFile(q)) return q;
        }
        for (const char* idx : {"index.js", "index.json"}) {
          if (IsFile(main / idx)) return main / idx;
        }
      }
    }
  }
  for (const char* idx : {"index.js", "index.json"}) {
    if (IsFile(p / idx)) return p / idx;
  }
  return std::nullopt;
}

void ModuleResolve(const v8::FunctionCallbackInfo<v8::Value>& info) {
  const auto* modules_dir =
      static_cast<const std::string*>(info.Data().As<v8::External>()->Value());
  v8::Isolate* iso = info.GetIsolate();
  std::string dir = ModuleArgText(iso, info[0]);
  std::string name = ModuleArgText(iso, info[1]);
  std::optional<fs::path> found = ResolveModule(ModulesRoot(*modules_dir), dir, name);
  if (!found) {
    v8::Local<v8::Value> err =
        v8::Exception::Error(NewString(iso, "Cannot find module '" + name + "'"));
    err.As<v8::Object>()
        ->Set(iso->GetCurrentContext(), NewString(iso, "code"), NewString(iso, "MODULE_NOT_FOUND"))
        .Check();
    iso->ThrowException(err);
    return;
  }
  info.GetReturnValue().Set(NewString(iso, found->string()));
}

void ModuleRead(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  std::string path = ModuleArgText(iso, info[0]);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    iso->ThrowException(v8::Exception::Error(NewString(iso, "Cannot read module '" + path + "'")));
    return;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  info.GetReturnValue().Set(NewString(iso, ss.str()));
}

void ModuleCompile(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  v8::Local<v8::Context> ctx = iso->GetCurrentContext();
  v8::Local<v8::String> text;
  // An empty result means the conversion threw; returning leaves that exception pending for the
  // script.
  if (!info[0]->ToString(ctx).ToLocal(&text)) return;
  v8::ScriptOrigin origin(iso, info[1]);
  v8::ScriptCompiler::Source source(text, origin);
  v8::Local<v8::String> params[] = {NewString(iso, "exports"), NewString(iso, "require"),
                                    NewString(iso, "module"), NewString(iso, "__filename"),
                                    NewString(iso, "__dirname")};
  v8::Local<v8::Function> fn;
  // Compiles the text as a function body, so the module's top-level declarations stay local to it.
  // Arguments bind by position, in the order of `params`. On a syntax error V8's exception stays
  // pending and no function is returned.
  if (v8::ScriptCompiler::CompileFunction(ctx, &source, 5, params, 0, nullptr).ToLocal(&fn)) {
    info.GetReturnValue().Set(fn);
  }
}

void ModuleDirname(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  info.GetReturnValue().Set(
      NewString(iso, fs::path(ModuleArgText(iso, info[0])).parent_path().string()));
}

v8::Local<v8::Function> NewModuleFunction(v8::Local<v8::Context> ctx, v8::FunctionCallback cb,
                                          v8::Local<v8::Value> data, std::string_view name) {
  v8::Isolate* iso = ctx->GetIsolate();
  auto fn = v8::Function::New(ctx, cb, data, 0, v8::ConstructorBehavior::kThrow).ToLocalChecked();
  fn->SetName(NewString(iso, name));
  return fn;
}

}  // namespace

fs::path ModulesRoot(const std::string& modules_dir) {
  // The error_code overloads report a failure without throwing, which matters because
  // ModuleResolve calls this from inside a V8 callback.
  std::error_code ec;
  fs::path root = modules_dir.empty() ? fs::current_path(ec) : fs::path(modules_dir);
  return fs::absolute(root, ec).lexically_normal();
}

std::optional<fs::path> ResolveModule(const fs::path& root, const std::string& dir,
                                      const std::string& name) {
  fs::path base = dir.empty() ? root : fs::path(dir);
  // The prefixes include the slash, so `.hidden` and `..x` are looked up as package names.
  const bool relative =
      name == "." || name == ".." || name.rfind("./", 0) == 0 || name.rfind("../", 0) == 0;
  if (relative) return ResolveCandidate(root, base / name);
  if (!name.empty() && name[0] == '/') return ResolveCandidate(root, fs::path(name));
  // node_modules folders from the requiring module up to the root, then
  // the modules directory itself.
  std::optional<fs::path> found;
  // With root /m, directory /m/a/b and name x, this tries /m/a/b/node_modules/x,
  // /m/a/node_modules/x and /m/node_modules/x, and the line after the loop tries /m/x. A `dir`
  // outside the root skips the loop.
  for (fs::path d = base; !found && Within(root, d); d = d.parent_path()) {
    found = ResolveCandidate(root, d / "node_modules" / name);
    // Ends the walk at the root, or where a path is its own parent and `d` could no longer
    // advance.
    if (d == root || d == d.parent_path()) break;
  }
  if (!found) found = ResolveCandidate(root, root / name);
  return found;
}

v8::Local<v8::Object> NewModuleHost(v8::Local<v8::Context> ctx, const std::string* modules_dir) {
  v8::Isolate* iso = ctx->GetIsolate();
  // The callbacks only read the directory's name.
  v8::Local<v8::External> dir = v8::External::New(iso, const_cast<std::string*>(modules_dir));
  v8::Local<v8::Value> none = v8::Undefined(iso);
  v8::Local<v8::Object> host = v8::Object::New(iso);
  host->Set(ctx, NewString(iso, "resolve"), NewModuleFunction(ctx, &ModuleResolve, dir, "resolve"))
      .Check();
  host->Set(ctx, NewString(iso, "read"), NewModuleFunction(ctx, &ModuleRead, none, "read")).Check();
  host->Set(ctx, NewString(iso, "compile"), NewModuleFunction(ctx, &ModuleCompile, none, "compile"))
      .Check();
  host->Set(ctx, NewString(iso, "dirname"), NewModuleFunction(ctx, &ModuleDirname, none, "dirname"))
      .Check();
  return host;
}

}  // namespace vantor::script
