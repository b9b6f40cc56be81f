// The segment files of the outage buffer directory, without a broker:
// records read back in order, damage at the end of a segment, segments
// removed once every message in them is released, and the directory lock.
#include "framework/mq/spool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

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
