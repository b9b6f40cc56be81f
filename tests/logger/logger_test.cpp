/*
 * Tests the logger from level numbers and context fields to finished lines and rotated files. Most
 * line tests build a Logger on a sink that keeps its lines in memory, then compare the text. Some
 * functions read the process-wide default logger, so tests that replace it install a stderr logger
 * again at the end. The file tests work under temporary names holding the process id, and the two
 * that drive a rotating sink directly let it go out of scope before they read what it wrote.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "logger/sinks.h"

using namespace vantor;
using namespace vantor::logger;
namespace fs = std::filesystem;

namespace {

// Keeps a copy of each line, as the view passed to Write need not outlive the call. The lock
// covers writing; the tests read lines directly, after their logging calls have returned.
class CaptureSink : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The sink and the level cell are shared with the loggers made from it, so a test can inspect the
// lines after logging. The level starts at Debug, which lets the lines of all levels through until
// a test lowers it.
struct Captured {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<std::atomic<int>> level =
      std::make_shared<std::atomic<int>>(static_cast<int>(Level::Debug));
  Logger Make(Form f, Syslog s = {}) { return Logger(sink, f, level, s); }
};

}  // namespace

// Numbers above the known range, here 6 and 99, fall back to Info, not to the most verbose level.
TEST(Logger, LevelMapping) {
  struct {
    LogLevel in;
    Level want;
  } cases[] = {{0, Level::Error}, {1, Level::Error}, {2, Level::Error}, {3, Level::Warn},
               {4, Level::Info},  {5, Level::Debug}, {6, Level::Info},  {99, Level::Info}};
  for (const auto& c : cases) EXPECT_EQ(getLevel(c.in), c.want) << c.in;
}

TEST(Logger, ContextFieldsComeInTheFixedOrder) {
  Captured c;
  Logger log = c.Make(Form::Json, Syslog{"svc", "proj"});
  SetDefault(log);  // the Syslog fallbacks read the installed default
  common::Context ctx;
  // Set in a scrambled order on purpose.
  ctx = NewDetailContext(ctx, "d");
  ctx = NewFocusContext(ctx, 1);
  ctx = NewTableDataContext(ctx, "dev1");
  ctx = NewGroupContext(ctx, "g");
  ctx = NewTableContext(ctx, "t1");
  ctx = NewSuggestContext(ctx, "s");
  ctx = NewModuleContext(ctx, "请求处理");
  std::vector<std::string> keys;
  for (const auto& f : getFields(ctx)) keys.push_back(f.first);
  // Seven fields were set and ten come out: logType, service and projectId are added although no
  // call put them into ctx.
  EXPECT_EQ(keys, (std::vector<std::string>{"logType", "service", "module", "projectId", "table",
                                            "group", "suggest", "focus", "tableData", "detail"}));

  log.WithField("first", std::string("x")).ErrorContext(ctx, "bad %s", "thing");
  // Guards the index below; a missing line would otherwise be read out of bounds.
  ASSERT_EQ(c.sink->lines.size(), 1u);
  const std::string& line = c.sink->lines[0];
  auto j = common::Json::parse(line);
  EXPECT_EQ(j["level"], "ERROR");
  EXPECT_EQ(j["msg"], "bad thing");
  EXPECT_EQ(j["projectId"], "proj");
  EXPECT_EQ(j["focus"], 1);
  // Attached fields come before the context's, after time/level/msg.
  EXPECT_LT(line.find("\"msg\""), line.find("\"first\""));
  // Order is checked on the raw text, because looking up keys in the parsed object says nothing
  // about their position. The quotes keep a name from matching inside a value.
  EXPECT_LT(line.find("\"first\""), line.find("\"logType\""));
  EXPECT_LT(line.find("\"module\""), line.find("\"projectId\""));
  // The default outlives the test; left in place, it would send later tests' lines to this sink
  // and give their contexts the svc and proj fallbacks.
  SetDefault(Logger(NewStreamSink(stderr), Form::Initial,
                    std::make_shared<std::atomic<int>>(static_cast<int>(Level::Info))));
}

TEST(Logger, OnlyPresentFieldsAreWritten) {
  Captured c;
  SetDefault(c.Make(Form::Text));  // no Syslog: no service or project fallback
  common::Context ctx = NewTableContext(NewModuleContext({}, "m"), "t");
  // A focus of 0 counts as not set, so the key is missing from the list below. Without a Syslog
  // there is no logType either.
  ctx = NewFocusContext(ctx, 0);
  std::vector<std::string> keys;
  for (const auto& f : getFields(ctx)) keys.push_back(f.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"module", "table"}));
  EXPECT_EQ(NewErrorContext(ctx, common::Error()).Value<std::string>(common::ContextKey{"x"}),
            nullptr);

  // An ordinary error sets only the detail; a LogError also suggest and focus.
  auto plain = getFields(NewErrorContext({}, common::Error("e1")));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].first, "detail");
  // The focus passed here is 1 because 0 would be left out.
  auto hinted = getFields(NewErrorContext({}, NewLogError(common::Error("e2"), "check it", 1)));
  std::set<std::string> hk;
  for (const auto& f : hinted) hk.insert(f.first);
  EXPECT_EQ(hk, (std::set<std::string>{"detail", "suggest", "focus"}));
  SetDefault(Logger(NewStreamSink(stderr), Form::Initial,
                    std::make_shared<std::atomic<int>>(static_cast<int>(Level::Info))));
}

// SetLevel on one logger acts on the loggers derived from it, through the common level cell. At 4
// the debug line is dropped and the info line kept; at 5 the next debug line passes, which makes
// two lines.
TEST(Logger, LevelIsSharedAndDebugArgumentsAreNotFormattedWhenOff) {
  Captured c;
  Logger base = c.Make(Form::Text);
  Logger derived = base.WithField("k", int64_t{1});
  base.SetLevel(4);
  derived.Debugf("hidden %s", "x");
  derived.Infof("shown");
  base.SetLevel(5);
  derived.Debugf("now %d", 1);
  ASSERT_EQ(c.sink->lines.size(), 2u);
  // The text form leaves a value without spaces bare and puts quotes around one with a space, as
  // in "now 1" below.
  EXPECT_NE(c.sink->lines[0].find("level=INFO msg=shown k=1"), std::string::npos)
      << c.sink->lines[0];
  EXPECT_NE(c.sink->lines[1].find("level=DEBUG msg=\"now 1\""), std::string::npos)
      << c.sink->lines[1];
  EXPECT_TRUE(derived.IsLevelEnabled(5));
  // 0 maps to Error, so 3, which is Warn, is off.
  base.SetLevel(0);
  EXPECT_FALSE(derived.IsLevelEnabled(3));
}

// The fields of a call's context belong to that one line; unlike WithField, the call leaves
// nothing behind for the next line.
TEST(Logger, ContextCallDoesNotChangeTheLogger) {
  Captured c;
  Logger log = c.Make(Form::Text);
  log.ErrorContext(NewModuleContext({}, "m"), "one");
  log.Errorf("two");
  ASSERT_EQ(c.sink->lines.size(), 2u);
  EXPECT_NE(c.sink->lines[0].find("module=m"), std::string::npos);
  EXPECT_EQ(c.sink->lines[1].find("module"), std::string::npos);
}

TEST(Logger, InitialFormIsDateTimeLevelMessageFields) {
  Captured c;
  Logger log = c.Make(Form::Initial).WithField("module", std::string("执行指令"));
  // Infoln puts a space between its arguments, and the first already ends in one, hence the two
  // spaces in the expected text.
  log.Infoln("版本: ", "v4.1.6");
  ASSERT_EQ(c.sink->lines.size(), 1u);
  // 2026/12/15 11:13:20 INFO 版本:  v4.1.6 module=执行指令
  const std::string& l = c.sink->lines[0];
  // Date and time take 10 + 1 + 8 = 19 characters, so position 4 is the slash after the year and
  // substr(19) starts right behind the seconds.
  EXPECT_EQ(l[4], '/');
  EXPECT_EQ(l.substr(19), " INFO 版本:  v4.1.6 module=执行指令");
}

TEST(Logger, InitLoggerChoosesFormAndDestination) {
  fs::path dir = fs::temp_directory_path() / ("vantor-log-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left. The directory is not created
  // again here, so InitLogger has to do that.
  fs::remove_all(dir);
  Config cfg;
  cfg.Level = 4;
  cfg.Format = "JSON";  // only lower-case "json" selects JSON
  cfg.Output = "file";
  cfg.OutputFile = (dir / "a.log").string();
  ASSERT_TRUE(InitLogger(cfg).ok());
  // InitLogger has installed its logger as the default. The file is read while that logger is
  // still in place, so the line must have reached it when Infof returns.
  Default().Infof("hello");
  std::ifstream in(dir / "a.log");
  std::string line;
  std::getline(in, line);
  // rfind with position 0 tests the prefix: the text form starts with time=, a JSON line would
  // start with a brace.
  EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
  fs::remove_all(dir);
  SetDefault(Logger(NewStreamSink(stderr), Form::Initial,
                    std::make_shared<std::atomic<int>>(static_cast<int>(Level::Info))));
}

TEST(RotatingFile, RotatesCompressesAndPrunes) {
  fs::path dir = fs::temp_directory_path() / ("vantor-rot-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    RotationOptions o;
    o.file = dir / "drv.log";
    o.max_size_mb = 1;
    o.max_count = 2;
    auto sink = NewRotatingFileSink(o);
    ASSERT_TRUE(sink.ok());
    // With its newline a line takes 1024 bytes, so 1024 lines fill the 1 MiB limit exactly.
    std::string line(1023, 'x');
    // ~4 MiB in 1 KiB lines: three or four rotations, at most two kept.
    // Rotations within one millisecond get distinct names.
    for (int i = 0; i < 4 * 1024; ++i) (*sink)->Write(line);
  }  // the sink's destructor finishes compression
  int gz = 0, plain = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n == "drv.log") continue;
    if (e.path().extension() == ".gz") {
      ++gz;
      EXPECT_EQ(n.rfind("drv-", 0), 0u) << n;
      // A real gzip file holding whole lines.
      gzFile f = gzopen(e.path().c_str(), "rb");
      ASSERT_NE(f, nullptr);
      char buf[1024];
      // One line's length is read from the start; a newline as its last byte shows that the backup
      // begins at a line boundary.
      EXPECT_EQ(gzread(f, buf, sizeof buf), 1024);
      EXPECT_EQ(buf[1023], '\n');
      gzclose(f);
    } else {
      ++plain;
    }
  }
  // More files were rotated out than max_count allows, so exactly two must remain, both
  // compressed.
  EXPECT_EQ(gz, 2);
  EXPECT_EQ(plain, 0);
  EXPECT_LE(fs::file_size(dir / "drv.log"), 1024u * 1024u);
  fs::remove_all(dir);
}

TEST(Logger, ConcurrentWritersNeverInterleave) {
  fs::path file =
      fs::temp_directory_path() / ("vantor-conc-" + std::to_string(::getpid()) + ".log");
  // Lines left over from an earlier file could spoil the count at the end.
  fs::remove(file);
  {
    RotationOptions o;
    o.file = file;
    auto sink = NewRotatingFileSink(o);
    ASSERT_TRUE(sink.ok());
    // The cell holds a Level value, not one of the configuration's level numbers: Infof passes at
    // 0 here, whereas SetLevel(0) would leave errors only.
    Logger log(*sink, Form::Json, std::make_shared<std::atomic<int>>(0));
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop goes on changing it. The logger is captured by
      // reference, which holds since the threads are joined before it goes out of scope.
      ts.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i)
          log.Infof("writer %d line %d %s", t, i, std::string(200, 'a' + t));
      });
    }
    for (auto& th : ts) th.join();
  }
  std::ifstream in(file);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    // A torn or mixed line does not parse and comes back discarded instead of throwing.
    auto j = common::Json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line.substr(0, 120);
  }
  // Eight writers with 500 lines each make 4000; the count also catches lines lost or joined
  // together.
  EXPECT_EQ(n, 8 * 500);
  fs::remove(file);
}
