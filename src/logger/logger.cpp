/*
 * Lays out log records as JSON, key=value text or a plain starting form and passes them to a sink,
 * with one installed logger for the whole process. A Logger is a cheap handle: copies share sink,
 * form and level, while the field list is replaced, not changed, when fields are added. A LogTap
 * collects records on the side while it exists. The context functions carry values such as project
 * or trace id along a call chain; WithContext turns them into fields through getFields. Before
 * InitLogger installs the configured logger, a default one writes to stderr at Info.
 */
#include "logger/logger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>

#include "common/local_time.h"
#include "common/mutex.h"
#include "common/utf8.h"
#include "logger/sinks.h"

namespace vantor::logger {

// The lowest values, 0 and 1, count as errors, and a value outside the known ones falls back to
// Info, so a wrong setting neither silences the log nor floods it.
Level getLevel(LogLevel l) {
  switch (l) {
    case 0:
    case 1:
    case kLogLevelError:
      return Level::Error;
    case kLogLevelWarn:
      return Level::Warn;
    case kLogLevelInfo:
      return Level::Info;
    case kLogLevelDebug:
      return Level::Debug;
    default:
      return Level::Info;
  }
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

// The mask has a fixed length, so it does not tell how long the secret is; an empty result shows
// that none was set.
std::string Mask(std::string_view secret) { return secret.empty() ? std::string() : "******"; }

// ---- Record layout ----------------------------------------------------------

namespace {

// "2006-01-02T15:04:05.000Z07:00" in local time.
void AppendRFC3339(std::string& out, std::chrono::system_clock::time_point t) {
  // Cutting to whole seconds leaves the fraction for `ms`: a time ending in 07.0459 s gives 45,
  // printed as "07.045".
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  int ms =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count());
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  out.append(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    // The sign is taken off before the division so that hours and minutes both come out positive:
    // an offset of -12600 s becomes '-', 12600 / 3600 = 3 and 1800 / 60 = 30, thus "-03:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out.append(buf, n);
  }
}

// Tells whether a key or value would blur the key=value layout if written bare. A space or '='
// would look like the start of another field, and a control character such as a newline would
// split the record. Empty text is quoted so that it shows as a value, and so is text where
// decoding yields no character.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = common::DecodeRune(s.substr(i), &r);
    if (n == 0) return true;
    if (r == ' ' || r == '=' || r == '"' || r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0) ||
        r == 0x2028 || r == 0x2029 || r == 0xfeff) {
      return true;
    }
    i += n;
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += common::QuoteText(s);
  } else {
    out.append(s);
  }
}

// The cases follow the order of the alternatives in FieldValue: text, integer, float, bool, and
// JSON as the rest. Changing that order without changing this switch and the one in
// AppendJSONField makes `std::get` throw.
std::string FieldText(const FieldValue& v) {
  switch (v.index()) {
    case 0:
      return std::get<std::string>(v);
    case 1:
      return std::to_string(std::get<int64_t>(v));
    case 2:
      return common::FormatFloatG(std::get<double>(v));
    case 3:
      return std::get<bool>(v) ? "true" : "false";
    default: {
      const auto& j = std::get<common::Json>(v);
      // A JSON text is returned without its quotes, since AppendTextValue adds them where needed;
      // with them it would be quoted twice.
      if (j.is_string()) return j.get<std::string>();
      auto r = common::EncodeJSON(j);
      return r.ok() ? r.value() : j.dump();
    }
  }
}

void AppendJSONField(std::string& out, const FieldValue& v) {
  switch (v.index()) {
    case 0:
      common::AppendJSONString(out, std::get<std::string>(v));
      return;
    case 1:
      out += std::to_string(std::get<int64_t>(v));
      return;
    case 2:
      // JSON has no number for NaN or infinity, so a float that cannot be written as one goes in
      // as quoted text and the record stays parseable.
      if (!common::AppendJSONFloat(out, std::get<double>(v))) {
        common::AppendJSONString(out, common::FormatFloatG(std::get<double>(v)));
      }
      return;
    case 3:
      out += std::get<bool>(v) ? "true" : "false";
      return;
    default: {
      auto r = common::EncodeJSON(std::get<common::Json>(v));
      // A value that fails to encode is replaced by the error's text as a JSON string, so one bad
      // field does not cost the whole record.
      if (r.ok()) {
        out += r.value();
      } else {
        common::AppendJSONString(out, r.error().Text());
      }
    }
  }
}

// Builds one record without a line end. Fields come out in list order, `own` before `extra`, and
// either list may be null. Keys are not compared, so a key added twice appears twice.
std::string Layout(Form form, Level level, std::string_view msg, const std::vector<Field>* own,
                   const std::vector<Field>* extra) {
  auto now = std::chrono::system_clock::now();
  std::string out;
  out.reserve(96 + msg.size());
  auto each = [&](auto&& fn) {
    if (own) {
      for (const auto& f : *own) fn(f);
    }
    if (extra) {
      for (const auto& f : *extra) fn(f);
    }
  };
  switch (form) {
    case Form::Json:
      out += "{\"time\":\"";
      AppendRFC3339(out, now);
      out += "\",\"level\":\"";
      out += LevelName(level);
      out += "\",\"msg\":";
      common::AppendJSONString(out, msg);
      each([&](const Field& f) {
        out.push_back(',');
        common::AppendJSONString(out, f.first);
        out.push_back(':');
        AppendJSONField(out, f.second);
      });
      out.push_back('}');
      break;
    case Form::Text:
      out += "time=";
      AppendRFC3339(out, now);
      out += " level=";
      out += LevelName(level);
      out += " msg=";
      AppendTextValue(out, msg);
      each([&](const Field& f) {
        out.push_back(' ');
        AppendTextValue(out, f.first);
        out.push_back('=');
        AppendTextValue(out, FieldText(f.second));
      });
      break;
    case Form::Initial:
      out += common::LocalDateTime(now, '/');
      out.push_back(' ');
      out += LevelName(level);
      out.push_back(' ');
      // The message is written as it is in this form, unlike in Text, where it is quoted when
      // needed; the fields still are.
      out.append(msg);
      each([&](const Field& f) {
        out.push_back(' ');
        AppendTextValue(out, f.first);
        out.push_back('=');
        AppendTextValue(out, FieldText(f.second));
      });
      break;
  }
  return out;
}

}  // namespace

// ---- Logger -----------------------------------------------------------------

Logger::Logger(std::shared_ptr<Sink> sink, Form form, std::shared_ptr<std::atomic<int>> level,
               logger::Syslog syslog)
    : state_(std::make_shared<const State>(State{std::move(sink), form, std::move(syslog)})),
      level_(std::move(level)),
      fields_(std::make_shared<const std::vector<Field>>()) {}

// An active tap receives the record before the level is looked at, so it also collects records the
// sink will not get. The level is compared here just for that case; without a tap the record goes
// straight to the sink, so callers must do the level check before calling.
void Logger::Emit(Level l, std::string_view msg) const {
  if (LogTap* tap = detail::current_tap) {
    tap->Add(l, msg, fields_.get());
    if (static_cast<int>(l) < level_->load(std::memory_order_relaxed)) return;
  }
  state_->sink->Write(Layout(state_->form, l, msg, fields_.get(), nullptr));
}

// Taps nest: the newest one receives the records, and its destructor puts the one before it back.
// They must therefore end in the reverse order of their creation, as local variables do.
LogTap::LogTap(size_t max_lines) : previous_(detail::current_tap), max_(max_lines) {
  detail::current_tap = this;
}

LogTap::~LogTap() { detail::current_tap = previous_; }

void LogTap::Add(Level l, std::string_view msg, const std::vector<Field>* fields) {
  // Once the limit is reached, lines are only counted, before any layout work is spent on them.
  if (lines_.size() >= max_) {
    left_out_++;
    return;
  }
  lines_.push_back(Layout(Form::Initial, l, msg, fields, nullptr));
}

void LogTap::AddLine(std::string line) {
  if (lines_.size() >= max_) {
    left_out_++;
    return;
  }
  lines_.push_back(std::move(line));
}

// Hands over the collected lines and starts afresh, so the tap can fill up to its limit again.
// With a limit of 2 and 5 records, the result is the first 2 lines and "... 3 more lines"; the
// result can thus be one longer than the limit.
std::vector<std::string> LogTap::Take() {
  std::vector<std::string> out;
  out.swap(lines_);
  if (left_out_ > 0) {
    out.push_back(common::Sprintf("... %d more lines", left_out_));
    left_out_ = 0;
  }
  return out;
}

Logger Logger::WithField(std::vector<Field> fields) const {
  Logger c = *this;
  // The current list may be shared with other copies of this logger and read by other threads, so
  // the new fields go into a copy of it. This logger keeps its fields, and the returned one has
  // the old fields first, then the new.
  auto all = std::make_shared<std::vector<Field>>(*fields_);
  for (auto& f : fields) all->push_back(std::move(f));
  c.fields_ = std::move(all);
  return c;
}

Logger Logger::WithField(std::string key, FieldValue value) const {
  std::vector<Field> f;
  f.emplace_back(std::move(key), std::move(value));
  return WithField(std::move(f));
}

Logger Logger::NewData(FieldValue value) const { return WithField("data", std::move(value)); }

// The fields are appended, not merged: calling this twice with the same context repeats them in
// the record.
Logger Logger::WithContext(const Context& ctx) const { return WithField(getFields(ctx)); }

void Logger::SetLevel(LogLevel l) const {
  // The level is shared by every copy and every logger derived through WithField, so the change
  // reaches them all at once. Relaxed order is enough, as no other data depends on it.
  level_->store(static_cast<int>(getLevel(l)), std::memory_order_relaxed);
}

void Logger::Exit(int code) {
  // `_Exit` skips atexit handlers, static destructors and the flushing of stdio buffers, so open
  // streams are flushed by hand first.
  std::fflush(nullptr);
  std::_Exit(code);
}

// ---- Default slot -------------------------------------------------------------

namespace {

// The installed loggers. `Default` hands out references, so a replaced
// logger is kept for a while after it was replaced: a caller that fetched
// it just before stays valid through many later replacements.
struct Slot {
  common::Mutex mu;
  std::deque<std::shared_ptr<const Logger>> installed VANTOR_GUARDED_BY(mu);
  // Starts at 1 while each thread's `seen` starts at 0, so a thread's first call to Default always
  // fetches the logger.
  std::atomic<uint64_t> version{1};
};

Slot& TheSlot() {
  // The slot is created on first use and never freed, so destructors of static objects can still
  // log while the process ends.
  static Slot* slot = [] {
    auto* s = new Slot();
    common::MutexLock lk(s->mu);  // not shared yet; the lock satisfies the check
    s->installed.push_back(std::make_shared<const Logger>(
        NewStreamSink(stderr), Form::Initial,
        std::make_shared<std::atomic<int>>(static_cast<int>(Level::Info))));
    return s;
  }();
  return *slot;
}

}  // namespace

const Logger& Default() {
  // Each thread keeps the current logger and takes the lock only after a
  // replacement: the request path reads it without any shared lock.
  thread_local uint64_t seen = 0;
  thread_local const Logger* cached = nullptr;
  Slot& slot = TheSlot();
  // Pairs with the release in SetDefault.
  uint64_t v = slot.version.load(std::memory_order_acquire);
  if (v != seen) {
    common::MutexLock lk(slot.mu);
    cached = slot.installed.back().get();
    // The version is read again under the lock, where it cannot change, so it matches the pointer
    // just taken. If `v` was 2 and another replacement came in before the lock, `cached` is the
    // newest logger and `seen` is 3; storing 2 would cost a needless reload.
    seen = slot.version.load(std::memory_order_relaxed);
  }
  return *cached;
}

void SetDefault(Logger l) {
  auto p = std::make_shared<const Logger>(std::move(l));
  Slot& slot = TheSlot();
  common::MutexLock lk(slot.mu);
  // The slot owns the loggers while threads hold plain pointers, so a reference from Default must
  // not be kept for long: it survives 63 later replacements, and the 64th drops its logger.
  slot.installed.push_back(std::move(p));
  while (slot.installed.size() > 64) slot.installed.pop_front();
  // Raised after the push and still under the lock, so a thread that sees the new version finds
  // the new logger.
  slot.version.fetch_add(1, std::memory_order_release);
}

Error InitLogger(const Config& c) {
  auto level = std::make_shared<std::atomic<int>>(static_cast<int>(getLevel(c.Level)));
  std::shared_ptr<Sink> sink;
  // "file" without a file name, like an unknown output, ends up on stdout.
  if (c.Output == "file" && !c.OutputFile.empty()) {
    RotationOptions o;
    o.file = c.OutputFile;
    o.max_size_mb = c.RotationSize;
    o.max_count = c.RotationCount;
    o.max_age_days = c.MaxAge;
    auto r = NewRotatingFileSink(o);
    // Returning here leaves the previously installed logger in place, so logging goes on when the
    // file cannot be set up.
    VANTOR_RETURN_IF_ERROR(r);
    sink = r.value();
  } else if (c.Output == "stderr") {
    sink = NewStreamSink(stderr);
  } else {
    sink = NewStreamSink(stdout);
  }
  Form form = c.Format == "json" ? Form::Json : Form::Text;
  // The new logger has a level of its own: a later SetLevel no longer affects loggers derived from
  // the replaced one.
  SetDefault(Logger(std::move(sink), form, std::move(level), c.Syslog));
  return Error();
}

void SetLevel(LogLevel l) { Default().SetLevel(l); }
bool IsLevelEnabled(LogLevel l) { return Default().IsLevelEnabled(l); }
Logger WithContext(const Context& ctx) { return Default().WithContext(ctx); }

// ---- Context fields -------------------------------------------------------------

namespace {

const common::ContextKey kModule{"module"};
const common::ContextKey kProject{"projectId"};
const common::ContextKey kTable{"table"};
const common::ContextKey kTableData{"tableData"};
const common::ContextKey kGroup{"group"};
const common::ContextKey kSuggest{"suggest"};
const common::ContextKey kFocus{"focus"};
const common::ContextKey kDetail{"detail"};
const common::ContextKey kService{"service"};
const common::ContextKey kTraceID{"trace_id"};
const common::ContextKey kUserID{"user_id"};
const common::ContextKey kTag{"tag"};
const common::ContextKey kFlow{"flow"};
const common::ContextKey kStack{"stack"};

// A missing value and an empty one both give "", which is what the fallbacks and getFields test
// for.
std::string Text(const Context& ctx, const common::ContextKey& k) {
  const std::string* s = ctx.Value<std::string>(k);
  return s ? *s : std::string();
}

}  // namespace

Error NewLogError(Error err, std::string suggest, logger::Focus focus) {
  // The text is taken in its own statement because `err` is moved in the call below, and the order
  // in which arguments are evaluated is not fixed.
  std::string text = err.Text();
  return Error::WithDetail(std::move(text), LogError{std::move(suggest), focus}, std::move(err));
}

Context NewModuleContext(const Context& ctx, std::string v) {
  return ctx.WithValue(kModule, std::move(v));
}
Context NewProjectContext(const Context& ctx, std::string v) {
  return ctx.WithValue(kProject, std::move(v));
}
Context NewTableContext(const Context& ctx, std::string v) {
  return ctx.WithValue(kTable, std::move(v));
}
Context NewTableDataContext(const Context& ctx, std::string v) {
  return ctx.WithValue(kTableData, std::move(v));
}
Context NewGroupContext(const Context& ctx, std::string v) {
  return ctx.WithValue(kGroup, std::move(v));
}
Context NewSuggestContext(const Context& ctx, std::string v) {
  return ctx.WithValue(kSuggest, std::move(v));
}
Context NewFocusContext(const Context& ctx, logger::Focus v) { return ctx.WithValue(kFocus, v); }
Context NewDetailContext(const Context& ctx, std::string v) {
  return ctx.WithValue(kDetail, std::move(v));
}
Context NewServiceContext(const Context& ctx, std::string v) {
  return ctx.WithValue(kService, std::move(v));
}
Context NewTraceIDContext(const Context& ctx, std::string v) {
  return ctx.WithValue(kTraceID, std::move(v));
}
Context NewUserIDContext(const Context& ctx, std::string v) {
  return ctx.WithValue(kUserID, std::move(v));
}
Context NewTagContext(const Context& ctx, std::string v) {
  return ctx.WithValue(kTag, std::move(v));
}
Context NewFlowContext(const Context& ctx, std::string v) {
  return ctx.WithValue(kFlow, std::move(v));
}
Context NewStackContext(const Context& ctx, Error v) { return ctx.WithValue(kStack, std::move(v)); }

Context NewTDMContext(const Context& ctx, std::string table, std::string id, std::string module) {
  return NewModuleContext(
      NewTableDataContext(NewTableContext(ctx, std::move(table)), std::move(id)),
      std::move(module));
}

Context NewPMContext(const Context& ctx, std::string project, std::string module) {
  return NewModuleContext(NewProjectContext(ctx, std::move(project)), std::move(module));
}

// Puts an error's text under "detail" and, when the error carries a LogError, its suggestion and
// focus as well. Without one, a suggestion or focus already in `ctx` stays; an ok error returns
// `ctx` unchanged.
Context NewErrorContext(const Context& ctx, const Error& err) {
  if (err.ok()) return ctx;
  Context c = NewDetailContext(ctx, err.Text());
  if (const LogError* le = err.As<LogError>()) {
    c = NewFocusContext(NewSuggestContext(c, le->Suggest), le->Focus);
  }
  return c;
}

std::string FromModuleContext(const Context& ctx) { return Text(ctx, kModule); }
// The installed logger's Syslog, read once per use of the fallbacks.
static Syslog InstalledSyslog() { return Default().syslog(); }

std::string FromProjectContext(const Context& ctx) {
  std::string s = Text(ctx, kProject);
  // A project in the context wins; the installed logger's setting fills in when it is missing or
  // empty.
  return s.empty() ? InstalledSyslog().ProjectId : s;
}
std::string FromTableContext(const Context& ctx) { return Text(ctx, kTable); }
std::string FromTableDataContext(const Context& ctx) { return Text(ctx, kTableData); }
std::string FromGroupContext(const Context& ctx) { return Text(ctx, kGroup); }
std::string FromSuggestContext(const Context& ctx) { return Text(ctx, kSuggest); }
logger::Focus FromFocusContext(const Context& ctx) {
  const logger::Focus* f = ctx.Value<logger::Focus>(kFocus);
  // 0 stands for no focus, and getFields leaves it out.
  return f ? *f : 0;
}
std::string FromDetailContext(const Context& ctx) { return Text(ctx, kDetail); }
std::string FromServiceContext(const Context& ctx) {
  std::string s = Text(ctx, kService);
  return s.empty() ? InstalledSyslog().ServiceName : s;
}
std::string FromTraceIDContext(const Context& ctx) { return Text(ctx, kTraceID); }
std::string FromUserIDContext(const Context& ctx) { return Text(ctx, kUserID); }
std::string FromTagContext(const Context& ctx) { return Text(ctx, kTag); }
std::string FromFlowContext(const Context& ctx) { return Text(ctx, kFlow); }
Error FromStackContext(const Context& ctx) {
  const Error* e = ctx.Value<Error>(kStack);
  // Without a stored error the result is an ok Error, so callers test `ok()` rather than for
  // absence.
  return e ? *e : Error();
}

// Collects the context's values as fields in a fixed order, which is the order they have in the
// record. Empty texts, an ok stack error and a focus of 0 or less are left out.
std::vector<Field> getFields(const Context& ctx) {
  std::vector<Field> f;
  auto text = [&](const char* key, std::string v) {
    if (!v.empty()) f.emplace_back(key, std::move(v));
  };
  text("trace_id", FromTraceIDContext(ctx));
  text("user_id", FromUserIDContext(ctx));
  text("tag", FromTagContext(ctx));
  if (Error st = FromStackContext(ctx); !st.ok())
    f.emplace_back("stack", common::Sprintf("%+v", st));
  // No distributed-tracing spans travel in this system's contexts, so the
  // span fields ("traceId", "spanId") never appear.
  // Both fallbacks come from one read of the installed logger.
  std::string svc = Text(ctx, kService);
  std::string project = Text(ctx, kProject);
  // Calling FromServiceContext and FromProjectContext instead would read the installed logger
  // twice, and a replacement in between could pair the service of one with the project of another.
  if (svc.empty() || project.empty()) {
    Syslog installed = InstalledSyslog();
    if (svc.empty()) svc = std::move(installed.ServiceName);
    if (project.empty()) project = std::move(installed.ProjectId);
  }
  // The log type goes only with a service: a context with a project but no service, from either
  // source, gives "projectId" without "logType".
  if (!svc.empty()) {
    f.emplace_back("logType", std::string("__syslog__"));
    f.emplace_back("service", std::move(svc));
  }
  text("module", FromModuleContext(ctx));
  text("projectId", std::move(project));
  text("table", FromTableContext(ctx));
  text("group", FromGroupContext(ctx));
  text("suggest", FromSuggestContext(ctx));
  if (logger::Focus fo = FromFocusContext(ctx); fo > 0) f.emplace_back("focus", fo);
  text("tableData", FromTableDataContext(ctx));
  text("flow", FromFlowContext(ctx));
  text("detail", FromDetailContext(ctx));
  return f;
}

}  // namespace vantor::logger
