/*
 * Feeds points to the writer and compares what comes out: the exact payload, topic parts, log
 * lines, cached values and returned errors. Most tests share a fixture that replaces the broker
 * with a recorder and the process-wide default logger with a capturing sink, so results can be
 * checked in memory as soon as a write returns. The last two tests use a real Mosquitto broker
 * instead, one with a subscriber and one with the broker stopped, to show delivery and buffering.
 */
#include "framework/points/writer.h"

#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "logger/logger.h"
#include "support/servers.h"

namespace vantor::framework {
namespace {

using namespace std::chrono_literals;
using common::Context;
using common::Error;
using entity::Field;
using entity::Point;
using entity::Tag;

// Records every publish instead of sending it.
class RecordingMQ : public mq::MQ {
 public:
  // Holds copies taken during the call. The payload arrives as a view that need not outlive the
  // publish, and the context's state could change afterwards.
  struct Sent {
    std::vector<std::string> parts;
    std::string payload;
    std::optional<common::Clock::time_point> deadline;
    bool done;
  };
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Error Consume(const Context&, const std::vector<std::string>&, int64_t, mq::Handler) override {
    return Error();
  }
  Error Publish(const Context& ctx, const std::vector<std::string>& parts,
                std::string_view payload) override {
    std::lock_guard<std::mutex> lock(mu);
    // The attempt is recorded even when an error is set to be returned, so the list counts calls
    // and not successes.
    sent.push_back({parts, std::string(payload), ctx.Deadline(), ctx.Done()});
    return fail;
  }
  Error UnSubscription(const Context&, const std::vector<std::string>&) override { return Error(); }
  std::mutex mu;
  std::vector<Sent> sent;
  Error fail;
};

// Captures log lines.
class CaptureSink : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu);
    // Lines are handed over and the list emptied under one lock, so a later call returns only what
    // was logged since.
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

Tag MakeTag(std::string id) {
  Tag t;
  t.ID = std::move(id);
  return t;
}

Field F(Tag tag, entity::FieldValue v) { return Field{std::move(tag), std::move(v)}; }

class PointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<CaptureSink>();
    // The level is shared with the logger, so a test can change it after the logger was built, as
    // the debug test does.
    level_ = std::make_shared<std::atomic<int>>(static_cast<int>(logger::Level::Info));
    // Saved before the default is replaced. TearDown puts it back, or tests that run later would
    // log into this fixture's sink.
    previous_ = logger::Default();
    logger::SetDefault(logger::Logger(sink_, logger::Form::Json, level_));
    tables_ = std::make_shared<state::DeviceTables>();
    mq_ = std::make_shared<RecordingMQ>();
    // The 60 seconds become the deadline of every publish, and the function supplies the group
    // that appears in the log lines.
    writer_ = std::make_unique<PointWriter>(mq_, "proj", 60s, tables_, [] { return "g1"; });
  }
  void TearDown() override { logger::SetDefault(previous_); }

  // Writes a point of device d1 in table t1 at a fixed time; the payload.
  std::string Write(std::vector<Field> fields) {
    Point p;
    p.Table = "t1";
    p.ID = "d1";
    p.UnixTime = 1700000000000;
    p.Fields = std::move(fields);
    size_t before = mq_->sent.size();
    Error err = writer_->WritePoints(Context(), p);
    EXPECT_TRUE(err.ok()) << err.Text();
    // An empty text is returned unless exactly one publish was added. This keeps a failed write
    // from handing back the payload of an earlier one, and back() from being called on an empty
    // list.
    if (!err.ok() || mq_->sent.size() != before + 1) return "";
    return mq_->sent.back().payload;
  }

  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<std::atomic<int>> level_;
  logger::Logger previous_ = logger::Default();
  std::shared_ptr<state::DeviceTables> tables_;
  std::shared_ptr<RecordingMQ> mq_;
  std::unique_ptr<PointWriter> writer_;
};

TEST_F(PointsTest, TableLookupAndInputChecksComeInOrder) {
  tables_->Add("d1", "a");
  tables_->Add("d1", "b");
  tables_->Add("d2", "c");
  // A field that is valid by itself, so each case that uses it fails only because of its table or
  // device id.
  Field one = F(MakeTag("v"), numberx::Value(1));
  struct Case {
    std::string table, id;
    std::vector<Field> fields;
    std::string want;
  };
  // Several cases break two rules and so pin the order. With both ids empty the table error wins,
  // because the table is looked up before the device id is checked. In the last case every field
  // is dropped by itself, which turns into an error for the whole point.
  const Case cases[] = {
      {"", "d1", {one}, "传入表id为空且在配置中找到多个表id"},
      {"", "", {one}, "传入表id为空且未在配置中找到"},
      {"", "unknown", {one}, "传入表id为空且未在配置中找到"},
      {"t1", "", {one}, "设备id为空"},
      {"t1", "d1", {}, "采集数据有空值"},
      {"t1",
       "d1",
       {F(MakeTag("a"), std::monostate{}), F(MakeTag("n"), numberx::Value(NAN))},
       "数据点为空值"},
  };
  for (const auto& c : cases) {
    Point p;
    p.Table = c.table;
    p.ID = c.id;
    p.Fields = c.fields;
    EXPECT_EQ(writer_->WritePoints(Context(), p).Text(), c.want) << c.table << "/" << c.id;
  }
  EXPECT_TRUE(mq_->sent.empty());

  // A device of one table is found without a table id.
  Point p;
  p.ID = "d2";
  p.Fields = {one};
  ASSERT_TRUE(writer_->WritePoints(Context(), p).ok());
  // The table comes third in the topic parts and was filled in from the device's only entry, c.
  EXPECT_EQ(mq_->sent.back().parts, (std::vector<std::string>{"data", "proj", "c", "d2"}));
  // Replace rebuilds the maps in one step.
  tables_->Replace({{"d1", "x"}});
  EXPECT_FALSE(tables_->Find("d2"));
  // The old entries a and b must be gone: the device now has one table, not three.
  EXPECT_EQ(tables_->Find("d1")->table, "x");
  EXPECT_EQ(tables_->Find("d1")->tables, 1u);
}

TEST_F(PointsTest, PayloadHasTheFixedFormAndOrder) {
  // These rules would change or drop nearly any number: times 10, no decimals and a range of 0 to
  // 0 that discards. A value that passes untouched shows that they were not applied to it.
  Tag ruled = MakeTag("s");
  ruled.Fixed = 0;
  ruled.Mod = 10;
  ruled.Range = entity::Range{};
  ruled.Range->MinValue = 0;
  ruled.Range->MaxValue = 0;
  ruled.Range->Active = entity::kActiveDiscard;
  // The boolean carries the same rules and still comes out as 1; the multiplier would have made it
  // 10 and the range would have dropped it.
  Tag flag = ruled;
  flag.ID = "bool";
  Point p;
  p.Table = "t1";
  p.ID = "d<1>";
  p.CID = "c&1";
  p.UnixTime = 1700000000000;
  p.FieldTypes = std::map<std::string, std::string>{{"z", "float"}, {"a", "string"}};
  // Given out of key order on purpose, since the payload must list fields sorted by id.
  p.Fields = {
      F(MakeTag("b"), entity::Bytes{0x01, 0xAB}),
      F(ruled, numberx::Value("on")),  // text: no rounding, multiplier or range
      F(flag, numberx::Value(true)),
      F(MakeTag("big"), numberx::Value(1e21)),
      F(MakeTag("tiny"), numberx::Value(1e-7)),
      F(MakeTag("five"), numberx::Value(5.0)),
      F(MakeTag("f32"), numberx::Value(0.1f)),
      F(MakeTag("u64"), numberx::Value(std::numeric_limits<uint64_t>::max())),
      F(MakeTag("neg"), numberx::Value(int8_t{-8})),
      F(MakeTag("x\u2028"), numberx::Value(1)),
  };
  ASSERT_TRUE(writer_->WritePoints(Context(), p).ok());
  // The text is compared byte for byte. Angle brackets, the ampersand and U+2028 are escaped; the
  // bytes 01 AB become hex__01ab; the float 0.1 keeps its short form instead of the digits it
  // gains when widened to double. The largest 64-bit value, 18446744073709551615, is written as
  // 18446744073709552000, the short form of its nearest double.
  EXPECT_EQ(mq_->sent.back().payload,
            "{\"id\":\"d\\u003c1\\u003e\",\"cid\":\"c\\u00261\",\"source\":\"device\",\"fields\":{"
            "\"b\":\"hex__01ab\",\"big\":1e+21,\"bool\":1,\"f32\":0.1,\"five\":5,\"neg\":-8,"
            "\"s\":\"on\",\"tiny\":1e-7,\"u64\":18446744073709552000,\"x\\u2028\":1},"
            "\"time\":1700000000000,\"fieldTypes\":{\"a\":\"string\",\"z\":\"float\"}}");

  // No CID and no field types.
  EXPECT_EQ(Write({F(MakeTag("v"), numberx::Value(int64_t{3}))}),
            "{\"id\":\"d1\",\"cid\":\"\",\"source\":\"device\",\"fields\":{\"v\":3},"
            "\"time\":1700000000000,\"fieldTypes\":null}");
}

TEST_F(PointsTest, FieldProblemsSkipOnlyThatFieldAndAreLogged) {
  Tag dup = MakeTag("v");
  // Of the seven fields five are dropped for different reasons, and the two with id v leave one
  // entry holding 2. The blank id is made of a space, a tab and a full-width space, so trimming
  // must cover more than ASCII.
  std::string payload = Write({
      F(MakeTag("absent"), std::monostate{}), F(MakeTag(" \t\u3000"), numberx::Value(1)),
      F(MakeTag("nan"), numberx::Value(NAN)), F(MakeTag("inf"), numberx::Value(-INFINITY)),
      F(MakeTag("list"), numberx::Value(common::Json::array({1}))), F(dup, numberx::Value(1)),
      F(dup, numberx::Value(2)),  // a later field of the same id replaces it
  });
  EXPECT_EQ(payload,
            "{\"id\":\"d1\",\"cid\":\"\",\"source\":\"device\",\"fields\":{\"v\":2},"
            "\"time\":1700000000000,\"fieldTypes\":null}");
  auto lines = sink_->Take();
  // Looks for a line with this level and message that also carries the table and group as separate
  // members, so the context has to be attached as well as written into the text.
  auto has = [&](const std::string& level, const std::string& msg) {
    for (const auto& l : lines) {
      auto j = common::Json::parse(l);
      if (j["level"] == level && j["msg"] == msg && j["table"] == "t1" && j["group"] == "g1") {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(has("WARN", "存数据点: 设备表=t1,设备=d1. 设备数据点值为空"));
  EXPECT_TRUE(has("ERROR", "存数据点: 设备表=t1,设备=d1. 设备数据点标识为空"));
  EXPECT_TRUE(has("ERROR", "存数据点: 设备表=t1,设备=d1,数据点=nan,值=NaN. 设备数据点值不合法"));
  EXPECT_TRUE(has("ERROR", "存数据点: 设备表=t1,设备=d1,数据点=inf,值=-Inf. 设备数据点值不合法"));
  EXPECT_TRUE(has("ERROR", "存数据点: 设备表=t1,设备=d1,数据点=list. 设备数据点转类型失败"));
  // Five dropped fields give five lines, so replacing the earlier v is not logged.
  EXPECT_EQ(lines.size(), 5u);
}

TEST_F(PointsTest, RangeRulesUseAndFillTheValueCache) {
  // Plain range with "boundary": clamped, the cache untouched.
  Tag plain = MakeTag("p");
  plain.Range = entity::Range{};
  plain.Range->MinValue = 0;
  plain.Range->MaxValue = 5;
  plain.Range->Active = entity::kActiveBoundary;
  // The value 7 lies above the maximum of 5 and is replaced by that maximum.
  EXPECT_NE(Write({F(plain, numberx::Value(7))}).find("\"p\":5"), std::string::npos);
  // Cache keys are table, device and tag id joined by double underscores. An empty result inside a
  // successful one means that nothing was saved.
  EXPECT_EQ(writer_->cacheValue().Get(common::Context::Background(), "t1__d1__p").value(),
            std::nullopt);

  // "valid" with "latest": the first failing value without a previous one is
  // kept; later failing values give the last saved value.
  Tag latest = MakeTag("l");
  latest.Range = entity::Range{};
  latest.Range->Method = entity::kRangeMethodValid;
  latest.Range->Active = entity::kActiveLatest;
  entity::RangeCondition below100;
  below100.Mode = entity::kConditionModeNumber;
  below100.Condition = entity::kConditionLess;
  below100.Value = 100;
  // A value is valid when it is below 100. The steps are 150, which fails with nothing saved and
  // is both sent and cached; 42, which passes and replaces it; and 500, which fails and is sent as
  // 42. Their order matters, as each step relies on the cache left by the one before.
  latest.Range->Conditions = {below100};
  EXPECT_NE(Write({F(latest, numberx::Value(150))}).find("\"l\":150"), std::string::npos);
  EXPECT_EQ(writer_->cacheValue().Get(common::Context::Background(), "t1__d1__l").value(), 150.0);
  EXPECT_NE(Write({F(latest, numberx::Value(42))}).find("\"l\":42"), std::string::npos);
  EXPECT_NE(Write({F(latest, numberx::Value(500))}).find("\"l\":42"), std::string::npos);
  EXPECT_EQ(writer_->cacheValue().Get(common::Context::Background(), "t1__d1__l").value(), 42.0);

  // "invalid" with "save" and "discard": only the invalid entries, and the
  // point is still published.
  Tag invalid = MakeTag("i");
  invalid.Range = entity::Range{};
  invalid.Range->Method = entity::kRangeMethodInvalid;
  invalid.Range->Active = entity::kActiveDiscard;
  invalid.Range->InvalidAction = entity::kInvalidActionSave;
  entity::RangeCondition over;
  over.Mode = entity::kConditionModeNumber;
  over.Condition = entity::kConditionGreater;
  over.Value = 100;
  over.InvalidType = "over";
  // With 150.5 above 100 the condition matches, so "i" itself is dropped while the raw value and
  // the condition's type are sent under two derived ids. They count as content, so the point isn't
  // rejected as empty.
  invalid.Range->Conditions = {over};
  EXPECT_EQ(Write({F(invalid, numberx::Value(150.5))}),
            "{\"id\":\"d1\",\"cid\":\"\",\"source\":\"device\",\"fields\":{\"i__invalid\":150.5,"
            "\"i__invalid__type\":\"over\"},\"time\":1700000000000,\"fieldTypes\":null}");
}

TEST_F(PointsTest, AnInfiniteResultIsAnEncodingErrorAndNothingIsSent) {
  Tag huge = MakeTag("h");
  // The input 1e308 is finite and passes the check on incoming values; times 10 it exceeds the
  // largest double, about 1.8e308, and becomes infinite. Unlike an infinite input, which costs one
  // field, this fails the whole point.
  huge.Mod = 10;
  Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.Fields = {F(huge, numberx::Value(1e308))};
  Error err = writer_->WritePoints(Context(), p);
  EXPECT_EQ(err.Text(), "json: unsupported value: +Inf");
  EXPECT_TRUE(mq_->sent.empty());
}

TEST_F(PointsTest, PublishGetsTheQueueDeadlineNotTheCallersCancellation) {
  auto [ctx, cancel] = common::WithCancel(Context());
  // Cancelled before the write, so the publish must run under a context that doesn't inherit this
  // state.
  cancel();
  Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.Fields = {F(MakeTag("v"), numberx::Value(1))};
  // Two clocks are read: wall time for the "time" member of the payload, and the context's clock
  // for the deadline.
  auto before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto before = common::Clock::now();
  ASSERT_TRUE(writer_->WritePoints(ctx, p).ok());
  auto after = common::Clock::now();
  // A reference into the list of sent messages. The next write may move the list's storage, so it
  // must not be used after the last WritePoints below.
  const auto& sent = mq_->sent.back();
  EXPECT_FALSE(sent.done);
  ASSERT_TRUE(sent.deadline);
  // The deadline is set somewhere between the two clock readings, so it must lie between them when
  // both are moved by 60 seconds.
  EXPECT_GE(*sent.deadline, before + 60s);
  EXPECT_LE(*sent.deadline, after + 60s);
  // Time 0 means now.
  auto j = common::Json::parse(sent.payload);
  EXPECT_GE(j["time"].get<int64_t>(), before_ms);
  EXPECT_LE(j["time"].get<int64_t>(), before_ms + 5000);
  // The broker client's error is returned.
  mq_->fail = Error("broker down");
  EXPECT_EQ(writer_->WritePoints(Context(), p).Text(), "broker down");
}

TEST_F(PointsTest, DebugLineCarriesThePayloadWhenEnabled) {
  level_->store(static_cast<int>(logger::Level::Debug));
  std::string payload = Write({F(MakeTag("v"), numberx::Value(1))});
  auto lines = sink_->Take();
  // A successful write logs just this one line, and at debug level; the fixture's info level would
  // hide it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(common::Json::parse(lines[0])["msg"],
            "存数据点: 设备表=t1,设备=d1,数据=" + payload + ". 保存数据成功");
}

TEST_F(PointsTest, HugeFieldCountsArePublishedInKeyOrder) {
  std::vector<Field> fields;
  // Inserted from the highest number down, so the order found in the payload can't come from the
  // order of insertion.
  for (int i = 9999; i >= 0; --i)
    fields.push_back(F(MakeTag("f" + std::to_string(i)), numberx::Value(i)));
  std::string payload = Write(std::move(fields));
  // The ordered form keeps members as they stand in the text, so the walk below sees the order
  // that was sent.
  auto j = common::OrderedJson::parse(payload);
  ASSERT_EQ(j["fields"].size(), 10000u);
  std::string prev;
  for (auto it = j["fields"].begin(); it != j["fields"].end(); ++it) {
    // Keys compare as text, so f10 comes before f2. The strict comparison also rules out a
    // repeated key, and the empty starting value is below any of them.
    EXPECT_LT(prev, it.key());
    prev = it.key();
  }
}

TEST(PointsMQTT, ASubscriberReceivesTheExactPayload) {
  auto broker = testsupport::StartMosquitto();
  ASSERT_TRUE(broker->ok()) << broker->error();
  mq::Config c;
  c.Type = "mqtt";
  c.MQTT.Host = broker->host();
  c.MQTT.Port = broker->port();
  auto r = mq::NewMQ(c);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  mqtt::async_client sub("tcp://" + broker->host() + ":" + std::to_string(broker->port()), "sub");
  // Consuming starts before the connection is made, so no message can arrive without a queue to
  // hold it.
  sub.start_consuming();
  sub.connect()->wait();
  // Waiting for the subscription is needed: a message that isn't retained doesn't reach a
  // subscriber that comes later.
  sub.subscribe("data/#", 0)->wait();

  // The device tables can stay empty because the point names its table.
  PointWriter writer(r.client, "proj", 5s, std::make_shared<state::DeviceTables>());
  Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.UnixTime = 1;
  p.Fields = {F(MakeTag("temp"), numberx::Value(21.5))};
  ASSERT_TRUE(writer.WritePoints(Context(), p).ok());
  mqtt::const_message_ptr m;
  ASSERT_TRUE(sub.try_consume_message_for(&m, 5s));
  EXPECT_EQ(m->get_topic(), "data/proj/t1/d1");
  EXPECT_EQ(m->get_payload_str(),
            "{\"id\":\"d1\",\"cid\":\"\",\"source\":\"device\",\"fields\":{\"temp\":21.5},"
            "\"time\":1,\"fieldTypes\":null}");

  // The subscriber's callbacks are removed before the client under test is shut down and the
  // objects of this test are destroyed.
  sub.disable_callbacks();
  r.clean();
}

// While the broker is away points wait in the client's outage buffer and the
// write succeeds; a point the buffer cannot take fails.
TEST(PointsMQTT, DuringAnOutagePointsAreBufferedAndOnlyADroppedPointFails) {
  auto broker = testsupport::StartMosquitto();
  ASSERT_TRUE(broker->ok()) << broker->error();
  mq::Config c;
  c.Type = "mqtt";
  c.MQTT.Host = broker->host();
  c.MQTT.Port = broker->port();
  // Room for two points and not for the large one: each small payload is about 100 bytes and its
  // topic 15, so two take about 230 of the 300 bytes.
  c.Buffer.Bytes = 300;
  c.Buffer.DrainTimeout = 100ms;  // the broker stays away: the stop need not wait long
  auto r = mq::NewMQ(c);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  PointWriter writer(r.client, "proj", 5s, std::make_shared<state::DeviceTables>());
  Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.Fields = {F(MakeTag("temp"), numberx::Value(21.5))};
  // Stopped only after the client was created, since the case under test is losing a broker that
  // was there.
  broker->Stop();
  EXPECT_TRUE(writer.WritePoints(Context(), p).ok());
  EXPECT_TRUE(writer.WritePoints(Context(), p).ok());
  EXPECT_EQ(r.client->Buffer().buffered, 2u);
  // Larger than the whole buffer: refused, and the caller is told; the
  // buffer dropped nothing.
  p.CID = std::string(400, 'c');
  EXPECT_FALSE(writer.WritePoints(Context(), p).ok());
  EXPECT_EQ(r.client->Buffer().dropped, 0u);
  // The two earlier points are still waiting, so a point too large for the buffer doesn't push out
  // others to make room.
  EXPECT_EQ(r.client->Buffer().buffered, 2u);
  r.clean();
}

}  // namespace
}  // namespace vantor::framework
