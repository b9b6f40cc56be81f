// The segment files of the outage buffer directory, without a broker:
// records read back in order, damage that costs only the damaged records
// (counted), segments of the form without markers, appends that fail as on
// a full disk, segments removed once every message in them is released,
// and the directory lock.
#include "framework/mq/spool.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/full_disk.h"
#include "support/log_lines.h"

namespace vantor::framework::mq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own directory, named after the process id and the test, so that test
// processes running side by side do not share one.
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("spool-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown can leave files behind, and process ids are reused; old
    // segments would spoil the counts below.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Counts only names ending in .seg, so anything else kept in the directory does not matter.
  // Directory iteration has no defined order, hence the sort.
  std::vector<fs::path> Segments() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == ".seg") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  struct Loaded {
    uint64_t segment;
    Spool::Record r;
  };
  // Keeps the segment number beside each record, because Release is called with that number, once
  // per message.
  std::vector<Loaded> LoadAll(Spool& s) {
    std::vector<Loaded> out;
    s.Load([&](uint64_t seg, Spool::Record r) { out.push_back({seg, std::move(r)}); });
    return out;
  }

  fs::path dir_;
};

TEST_F(SpoolTest, RecordsComeBackInOrderAndASegmentGoesWithItsLastMessage) {
  uint64_t first = 0;
  {
    auto s = Spool::Open(dir_.string(), "mqtt", 0ns);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_TRUE(LoadAll(**s).empty());
    first = (*s)->Append("data/a", "", "one").value();
    // The explicit length 4 keeps the zero byte and what follows it; built from the bare literal
    // the string would end after "t". The returned number must equal the first one, so all three
    // records share a segment.
    ASSERT_EQ((*s)->Append("data/b", "ex", std::string("t\0wo", 4)).value(), first);
    ASSERT_EQ((*s)->Append("", "", "").value(), first);
  }
  ASSERT_EQ(Segments().size(), 1u);
  // The first spool was destroyed at the end of the block above, which frees the directory lock;
  // otherwise this second open would be refused.
  auto s = Spool::Open(dir_.string(), "mqtt", 1s);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  auto got = LoadAll(**s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].r.topic, "data/a");
  EXPECT_EQ(got[0].r.payload, "one");
  EXPECT_EQ(got[1].r.exchange, "ex");
  EXPECT_EQ(got[1].r.payload, std::string("t\0wo", 4));
  EXPECT_EQ(got[2].r.topic, "");
  for (const auto& l : got) EXPECT_EQ(l.segment, first);
  // New appends go to a new segment after the loaded ones.
  uint64_t next = (*s)->Append("data/c", "", "new").value();
  EXPECT_GT(next, first);
  EXPECT_EQ(Segments().size(), 2u);
  // Three releases for three records empty the first segment, and its file goes. The one left
  // holds "data/c", which is still unreleased.
  for (const auto& l : got) (*s)->Release(l.segment);
  EXPECT_EQ(Segments().size(), 1u);
  (*s)->Release(next);
  EXPECT_TRUE(Segments().empty());
}

TEST_F(SpoolTest, ARecordCutShortOrDamagedEndsItsSegment) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"cut short", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 3); }},
      {"changed byte",
       [](const fs::path& p) {
         // Opening with both in and out keeps the existing content; out alone would truncate the
         // file.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(fs::file_size(p) - 2));
         f.put('#');
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    {
      auto s = Spool::Open(dir_.string(), "mqtt", 0ns);
      ASSERT_TRUE(s.ok());
      for (int i = 0; i < 3; ++i) ASSERT_TRUE((*s)->Append("t", "", "p" + std::to_string(i)).ok());
    }
    ASSERT_EQ(Segments().size(), 1u);
    c.damage(Segments()[0]);
    auto s = Spool::Open(dir_.string(), "mqtt", 0ns);
    ASSERT_TRUE(s.ok());
    auto got = LoadAll(**s);
    // Both kinds of damage hit the tail of the file, so of p0, p1 and p2 only the last is lost.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].r.payload, "p0");
    EXPECT_EQ(got[1].r.payload, "p1");
  }
}

// The lock belongs to the pair of directory and broker name: a second "mqtt" is refused while
// "rabbitmq" opens beside it and sees none of its records. Both opens happen in one process, so
// the lock has to hold there too.
TEST_F(SpoolTest, OneProcessAtATimeAndEachBrokerItsOwnFiles) {
  auto a = Spool::Open(dir_.string(), "mqtt", 0ns);
  ASSERT_TRUE(a.ok());
  auto b = Spool::Open(dir_.string(), "mqtt", 0ns);
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().Text().find("is in use by another process"), std::string::npos);
  auto rabbit = Spool::Open(dir_.string(), "rabbitmq", 0ns);
  ASSERT_TRUE(rabbit.ok());
  ASSERT_TRUE((*a)->Append("t", "", "m").ok());
  EXPECT_TRUE(LoadAll(**rabbit).empty());
  // Destroys the spool inside the result, which gives up the lock while the stored message stays
  // on disk.
  a->reset();
  auto again = Spool::Open(dir_.string(), "mqtt", 0ns);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(LoadAll(**again).size(), 1u);
}

}  // namespace
}  // namespace vantor::framework::mq

namespace vantor::framework::mq {
namespace {

// Damage in the middle of a segment, at its start, a segment cut short and a
// damaged second segment: each loses only the records it touches, and the
// loss is counted (returned and logged) while every other record comes back
// in order.
TEST_F(SpoolTest, DamageCostsOnlyTheDamagedRecords) {
  constexpr int kPerSegment = 100;
  // Every record has the same size, so the records that damaged bytes touch
  // can be told from their offsets.
  auto payload = [](int n) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "p%03d", n);
    return std::string(buf);
  };
  auto flip = [](const fs::path& p, uint64_t at, uint64_t n) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    for (uint64_t i = at; i < at + n; ++i) {
      f.seekg(static_cast<std::streamoff>(i));
      char c = static_cast<char>(f.get());
      f.seekp(static_cast<std::streamoff>(i));
      f.put(static_cast<char>(c ^ 0xFF));
    }
  };
  struct Case {
    const char* name;
    size_t segment;  // 0 or 1
    // Damages the file of `size` bytes; returns the byte range it touched.
    std::function<std::pair<uint64_t, uint64_t>(const fs::path&, uint64_t size)> damage;
  };
  const std::vector<Case> cases = {
      {"64 bytes flipped mid-segment", 0,
       [&](const fs::path& p, uint64_t size) {
         flip(p, size / 2, 64);
         return std::make_pair(size / 2, size / 2 + 64);
       }},
      {"the first 64 bytes flipped", 0,
       [&](const fs::path& p, uint64_t) {
         flip(p, 0, 64);
         return std::make_pair(uint64_t{0}, uint64_t{64});
       }},
      {"segment cut short", 0,
       [](const fs::path& p, uint64_t size) {
         fs::resize_file(p, size - 10);
         return std::make_pair(size - 10, size);
       }},
      {"second segment damaged", 1,
       [&](const fs::path& p, uint64_t size) {
         flip(p, size / 3, 64);
         return std::make_pair(size / 3, size / 3 + 64);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    // Two segments: a process writes the first, the next one (after taking
    // it in) the second.
    for (int seg = 0; seg < 2; ++seg) {
      auto s = Spool::Open(dir_.string(), "mqtt", 0ns);
      ASSERT_TRUE(s.ok()) << s.error().Text();
      LoadAll(**s);
      for (int i = 0; i < kPerSegment; ++i) {
        ASSERT_TRUE((*s)->Append("data/t", "", payload(seg * kPerSegment + i)).ok());
      }
    }
    auto files = Segments();
    ASSERT_EQ(files.size(), 2u);
    const uint64_t size = fs::file_size(files[c.segment]);
    ASSERT_EQ(size % kPerSegment, 0u);
    const uint64_t record = size / kPerSegment;
    auto [from, to] = c.damage(files[c.segment], size);
    std::set<std::string> lost;
    for (uint64_t r = from / record; r <= (to - 1) / record; ++r) {
      lost.insert(payload(static_cast<int>(c.segment * kPerSegment + r)));
    }

    testsupport::LogLines logs;
    auto s = Spool::Open(dir_.string(), "mqtt", 0ns);
    ASSERT_TRUE(s.ok());
    std::vector<std::string> got;
    Spool::LoadStats stats =
        (*s)->Load([&](uint64_t, Spool::Record r) { got.push_back(std::move(r.payload)); });
    std::vector<std::string> want;
    for (int n = 0; n < 2 * kPerSegment; ++n) {
      if (!lost.count(payload(n))) want.push_back(payload(n));
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(stats.kept, want.size());
    EXPECT_EQ(stats.skipped, lost.size());
    EXPECT_EQ(logs.Count("WARN", files[c.segment].string() + " is damaged: " +
                                     std::to_string(lost.size()) + " records skipped, " +
                                     std::to_string(kPerSegment - lost.size()) + " kept"),
              1u);
    EXPECT_EQ(logs.Count("WARN", "is damaged"), 1u);
  }
}

// Segments written before records had markers (length, CRC of the body,
// body) are read as before: up to their first damaged record.
TEST_F(SpoolTest, SegmentsWithoutMarkersAreStillRead) {
  auto record = [](const std::string& topic, const std::string& payload) {
    std::string body;
    auto put = [](std::string& out, uint32_t v) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put(body, static_cast<uint32_t>(topic.size()));
    body += topic;
    put(body, 0);  // no exchange
    body += payload;
    std::string rec;
    put(rec, static_cast<uint32_t>(body.size()));
    put(rec,
        static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(body.data()), body.size())));
    return rec + body;
  };
  fs::create_directories(dir_);
  {
    std::ofstream f(dir_ / "mqtt-00000000000000000007.seg", std::ios::binary);
    f << record("data/a", "old0") << record("data/a", "old1") << record("data/a", "old2");
  }
  // The last record cut short, as a crash may leave it.
  fs::resize_file(dir_ / "mqtt-00000000000000000007.seg",
                  fs::file_size(dir_ / "mqtt-00000000000000000007.seg") - 2);
  auto s = Spool::Open(dir_.string(), "mqtt", 0ns);
  ASSERT_TRUE(s.ok());
  std::vector<std::string> got;
  auto stats = (*s)->Load([&](uint64_t, Spool::Record r) {
    EXPECT_EQ(r.topic, "data/a");
    got.push_back(r.payload);
  });
  EXPECT_EQ(got, (std::vector<std::string>{"old0", "old1"}));
  EXPECT_EQ(stats.kept, 2u);
  EXPECT_EQ(stats.skipped, 1u);
  // New messages go to a segment numbered after it, in the new form.
  EXPECT_GT((*s)->Append("data/b", "", "new").value(), 7u);
}

// A failed append leaves no part of its record behind: the segment goes on
// once there is room again, and reading it back skips nothing.
TEST_F(SpoolTest, AFailedAppendLeavesTheSegmentWhole) {
  auto disk = std::make_shared<testsupport::FullDisk>();
  {
    auto s = Spool::Open(dir_.string(), "mqtt", 0ns, disk);
    ASSERT_TRUE(s.ok());
    uint64_t seg = (*s)->Append("t", "", "before").value();
    disk->full = true;
    auto failed = (*s)->Append("t", "", "lost-to-a-full-disk");
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().Text().find(std::strerror(ENOSPC)), std::string::npos)
        << failed.error().Text();
    disk->full = false;
    EXPECT_EQ((*s)->Append("t", "", "after").value(), seg);
  }
  auto s = Spool::Open(dir_.string(), "mqtt", 0ns);
  ASSERT_TRUE(s.ok());
  std::vector<std::string> got;
  auto stats = (*s)->Load([&](uint64_t, Spool::Record r) { got.push_back(r.payload); });
  EXPECT_EQ(got, (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(stats.skipped, 0u);
}

}  // namespace
}  // namespace vantor::framework::mq
