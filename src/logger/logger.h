// The structured logger every component writes through.
//
// A `Logger` writes records (level, message, fields) as JSON objects or text
// lines to standard output, standard error or a rotating file. Fields come
// from two places: pairs attached with `WithField`, and the values a call
// context carries (module, project, table, device, detail, ...), which
// `*Context` methods and `WithContext` turn into fields in one fixed order.
//
// Loggers are immutable values and may be shared freely between threads;
// derived loggers share their parent's writer and level variable, so a level
// change reaches all of them. The writer serialises output: records never
// interleave.
//
// Messages use printf-style verbs (see common/format.h). Formatting happens only when
// the record's level is enabled, so Debug lines cost nothing when Debug is off.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/format.h"
#include "common/json.h"

namespace vantor::logger {

using common::Context;
using common::Error;

// Configured level: 0-2 Error, 3 Warn, 4 Info, 5 Debug, anything else Info.
using LogLevel = uint32_t;
inline constexpr LogLevel kLogLevelError = 2;
inline constexpr LogLevel kLogLevelWarn = 3;
inline constexpr LogLevel kLogLevelInfo = 4;
inline constexpr LogLevel kLogLevelDebug = 5;

// Record levels, ordered Debug < Info < Warn < Error.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

Level getLevel(LogLevel l);
const char* LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};

struct Config {
  LogLevel Level = 0;
  std::string Format;      // "json" or anything else (text)
  std::string Output;      // "file", "stderr", else standard output
  std::string OutputFile;  // path of the log file for "file"
  int64_t MaxAge = 0;      // days a rotated file is kept; 0 keeps all
  int64_t RotationTime = 0;
  int64_t RotationSize = 0;    // megabytes; 0 means 100
  uint64_t RotationCount = 0;  // rotated files kept; 0 keeps all
  logger::Syslog Syslog;
};

// A field value: text, integer, float, boolean or any JSON value.
using FieldValue = std::variant<std::string, int64_t, double, bool, common::Json>;
using Field = std::pair<std::string, FieldValue>;

// Receives finished records (one line each, without the line break). Writes
// must be serialised by the implementation.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// How records are laid out.
enum class Form {
  Json,     // {"time":...,"level":"INFO","msg":...,fields...}
  Text,     // time=... level=INFO msg=... key=value
  Initial,  // 2006/01/02 15:04:05 INFO msg key=value (the default before installation)
};

class LogTap;
namespace detail {
// The tap of the calling thread (see LogTap); null almost always.
inline thread_local LogTap* current_tap = nullptr;
}  // namespace detail

// While alive, also keeps the records the constructing thread writes through
// any logger, at every level (Debug too, whatever the configured level), in
// the Initial form, up to a number of lines; the records still go to the
// writer as their level says. One request's log lines are caught this way
// for the console. A nested tap takes over until it ends. Used by the one
// thread that made it.
class LogTap {
 public:
  explicit LogTap(size_t max_lines = 200);
  ~LogTap();
  LogTap(const LogTap&) = delete;
  LogTap& operator=(const LogTap&) = delete;

  // The lines kept so far (a last line counts the ones left out), emptied.
  std::vector<std::string> Take();
  void Add(Level l, std::string_view msg, const std::vector<Field>* fields);
  // A line written elsewhere (a script's console), kept as it is.
  void AddLine(std::string line);

  static LogTap* Current() noexcept { return detail::current_tap; }

 private:
  LogTap* previous_;
  size_t max_;
  size_t left_out_ = 0;
  std::vector<std::string> lines_;
};

class Logger {
 public:
  // A logger writing `form` records to `sink` at the level held by `level`.
  Logger(std::shared_ptr<Sink> sink, Form form, std::shared_ptr<std::atomic<int>> level,
         logger::Syslog syslog = {});

  template <class... A>
  void Debugf(std::string_view f, const A&... a) const {
    if (Enabled(Level::Debug)) Emit(Level::Debug, common::Sprintf(f, a...));
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const {
    if (Enabled(Level::Info)) Emit(Level::Info, common::Sprintf(f, a...));
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const {
    if (Enabled(Level::Warn)) Emit(Level::Warn, common::Sprintf(f, a...));
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const {
    if (Enabled(Level::Error)) Emit(Level::Error, common::Sprintf(f, a...));
  }
  template <class... A>
  void Printf(std::string_view f, const A&... a) const {
    Infof(f, a...);
  }
  template <class... A>
  void Debugln(const A&... a) const {
    if (Enabled(Level::Debug)) Emit(Level::Debug, common::Sprintln(a...));
  }
  template <class... A>
  void Infoln(const A&... a) const {
    if (Enabled(Level::Info)) Emit(Level::Info, common::Sprintln(a...));
  }
  template <class... A>
  void Warnln(const A&... a) const {
    if (Enabled(Level::Warn)) Emit(Level::Warn, common::Sprintln(a...));
  }
  template <class... A>
  void Errorln(const A&... a) const {
    if (Enabled(Level::Error)) Emit(Level::Error, common::Sprintln(a...));
  }
  template <class... A>
  void Println(const A&... a) const {
    Infoln(a...);
  }
  // Write at Error level, then end the process with exit code 1.
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) const {
    Emit(Level::Error, common::Sprintf(f, a...));
    Exit(1);
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    Emit(Level::Error, common::Sprintln(a...));
    Exit(1);
  }

  // Write with the context's fields attached after this logger's own.
  template <class... A>
  void DebugContext(const Context& ctx, std::string_view f, const A&... a) const {
    if (Enabled(Level::Debug)) WithContext(ctx).Emit(Level::Debug, common::Sprintf(f, a...));
  }
  template <class... A>
  void InfoContext(const Context& ctx, std::string_view f, const A&... a) const {
    if (Enabled(Level::Info)) WithContext(ctx).Emit(Level::Info, common::Sprintf(f, a...));
  }
  template <class... A>
  void WarnContext(const Context& ctx, std::string_view f, const A&... a) const {
    if (Enabled(Level::Warn)) WithContext(ctx).Emit(Level::Warn, common::Sprintf(f, a...));
  }
  template <class... A>
  void ErrorContext(const Context& ctx, std::string_view f, const A&... a) const {
    if (Enabled(Level::Error)) WithContext(ctx).Emit(Level::Error, common::Sprintf(f, a...));
  }

  // A new logger with these fields attached after the existing ones.
  Logger WithField(std::vector<Field> fields) const;
  Logger WithField(std::string key, FieldValue value) const;
  // A new logger with the single field "data".
  Logger NewData(FieldValue value) const;
  // A new logger with the context's fields attached.
  Logger WithContext(const Context& ctx) const;

  // Stores getLevel(l) in the shared level variable.
  void SetLevel(LogLevel l) const;
  bool IsLevelEnabled(LogLevel l) const { return Enabled(getLevel(l)); }
  // Whether a record at `l` is written; with a tap on this thread, always.
  bool Enabled(Level l) const {
    return static_cast<int>(l) >= level_->load(std::memory_order_relaxed) ||
           detail::current_tap != nullptr;
  }

  const logger::Syslog& syslog() const { return state_->syslog; }
  // Writes one record with the given message (no formatting).
  void Emit(Level l, std::string_view msg) const;

 private:
  [[noreturn]] static void Exit(int code);

  struct State {
    std::shared_ptr<Sink> sink;
    Form form;
    logger::Syslog syslog;
  };
  std::shared_ptr<const State> state_;
  std::shared_ptr<std::atomic<int>> level_;
  std::shared_ptr<const std::vector<Field>> fields_;
};

// The process-wide default logger. Before `InitLogger` it writes
// Initial-form text to standard error at Info level. Reading it takes no
// lock (each thread keeps the current one until it is replaced); the
// reference stays valid through at least 63 later replacements.
const Logger& Default();
void SetDefault(Logger l);

// Builds the configured writer and installs a new default logger with a new
// level variable. Returns the error when the log file cannot be opened (the
// default is then left unchanged).
Error InitLogger(const Config& c);

// Package operations on the current default logger.
void SetLevel(LogLevel l);
bool IsLevelEnabled(LogLevel l);
template <class... A>
void Debugf(std::string_view f, const A&... a) {
  Default().Debugf(f, a...);
}
template <class... A>
void Infof(std::string_view f, const A&... a) {
  Default().Infof(f, a...);
}
template <class... A>
void Warnf(std::string_view f, const A&... a) {
  Default().Warnf(f, a...);
}
template <class... A>
void Errorf(std::string_view f, const A&... a) {
  Default().Errorf(f, a...);
}
template <class... A>
void Errorln(const A&... a) {
  Default().Errorln(a...);
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view f, const A&... a) {
  Default().Fatalf(f, a...);
}
template <class... A>
void InfoContext(const Context& ctx, std::string_view f, const A&... a) {
  Default().InfoContext(ctx, f, a...);
}
template <class... A>
void ErrorContext(const Context& ctx, std::string_view f, const A&... a) {
  Default().ErrorContext(ctx, f, a...);
}
Logger WithContext(const Context& ctx);

// ---- Context fields --------------------------------------------------------

// Marks a record for attention; written only when greater than 0.
using Focus = int64_t;

// An error that carries logging hints (attached with Error::WithDetail).
struct LogError {
  std::string Suggest;
  logger::Focus Focus = 0;
};
// Wraps `err` so that NewErrorContext also sets suggest and focus.
Error NewLogError(Error err, std::string suggest, logger::Focus focus);

Context NewModuleContext(const Context& ctx, std::string module);
Context NewProjectContext(const Context& ctx, std::string project);
Context NewTableContext(const Context& ctx, std::string table);
Context NewTableDataContext(const Context& ctx, std::string id);
Context NewGroupContext(const Context& ctx, std::string group);
Context NewSuggestContext(const Context& ctx, std::string suggest);
Context NewFocusContext(const Context& ctx, logger::Focus focus);
Context NewDetailContext(const Context& ctx, std::string detail);
Context NewServiceContext(const Context& ctx, std::string service);
Context NewTraceIDContext(const Context& ctx, std::string id);
Context NewUserIDContext(const Context& ctx, std::string id);
Context NewTagContext(const Context& ctx, std::string tag);
Context NewFlowContext(const Context& ctx, std::string flow);
Context NewStackContext(const Context& ctx, Error stack);
// Sets table, table data and module, in that order.
Context NewTDMContext(const Context& ctx, std::string table, std::string id, std::string module);
// Sets project and module.
Context NewPMContext(const Context& ctx, std::string project, std::string module);
// Sets detail to the error's text (and suggest/focus for a LogError); the
// context unchanged when `err` is empty.
Context NewErrorContext(const Context& ctx, const Error& err);

std::string FromModuleContext(const Context& ctx);
std::string FromProjectContext(const Context& ctx);  // falls back to the installed Syslog
std::string FromTableContext(const Context& ctx);
std::string FromTableDataContext(const Context& ctx);
std::string FromGroupContext(const Context& ctx);
std::string FromSuggestContext(const Context& ctx);
logger::Focus FromFocusContext(const Context& ctx);
std::string FromDetailContext(const Context& ctx);
std::string FromServiceContext(const Context& ctx);  // falls back to the installed Syslog
std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
std::string FromFlowContext(const Context& ctx);
Error FromStackContext(const Context& ctx);

// The fields a context yields, in the fixed order.
std::vector<Field> getFields(const Context& ctx);

// ---- Secrets -------------------------------------------------------------

// The text shown in logs in place of a secret: "******" when the secret is
// set, empty when it is not (so an unset secret stays visibly unset).
std::string Mask(std::string_view secret);

}  // namespace vantor::logger
