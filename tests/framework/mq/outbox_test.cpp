// The outbox on its own, driven as a broker client's publishers and writer
// drive it: the publishing order, sending the unconfirmed again after a
// connection loss, the limits while connected and during an outage, and the
// buffer directory across runs and a full disk.
#include "framework/mq/outbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "support/full_disk.h"

namespace vantor::framework::mq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

OutgoingPtr Msg(const std::string& payload) {
  auto m = std::make_shared<Outgoing>();
  m->topic = "data/p/t/d";
  m->payload = payload;
  return m;
}

BufferConfig Limits(int64_t count, int64_t bytes = 1 << 20) {
  BufferConfig c;
  c.Count = count;
  c.Bytes = bytes;
  return c;
}

// What the writer takes now (the queue being connected with unsent
// messages), as payloads.
std::vector<std::string> TakeNow(Outbox& box, size_t max, uint64_t* epoch = nullptr) {
  std::vector<OutgoingPtr> out;
  uint64_t e = box.Take(out, max, common::Clock::now() + 5s);
  if (epoch) *epoch = e;
  std::vector<std::string> payloads;
  for (const auto& m : out) payloads.push_back(m->payload);
  return payloads;
}

using Payloads = std::vector<std::string>;

TEST(Outbox, SendsInOrderAndSendsTheUnconfirmedAgainAfterALoss) {
  Outbox box("MQTT", Limits(10));
  ASSERT_TRUE(box.Open().ok());
  box.SetConnected(true);
  std::vector<OutgoingPtr> m{Msg("m1"), Msg("m2"), Msg("m3")};
  for (auto& x : m) ASSERT_TRUE(box.Push(x, std::nullopt).ok());

  uint64_t first = 0;
  EXPECT_EQ(TakeNow(box, 2, &first), (Payloads{"m1", "m2"}));
  EXPECT_EQ(TakeNow(box, 10), (Payloads{"m3"}));
  EXPECT_EQ(box.unsent(), 0u);
  box.Confirm(first, 1);
  EXPECT_EQ(m[0]->state.load(), Outgoing::kConfirmed);
  EXPECT_EQ(box.Wait(m[0], std::nullopt).Text(), "");
  EXPECT_EQ(box.Stats().buffered, 2u);

  // The loss makes the two sent, unconfirmed messages unsent again; a
  // confirmation of the old connection no longer counts.
  box.SetConnected(false);
  EXPECT_FALSE(box.Stats().connected);
  EXPECT_EQ(box.unsent(), 2u);
  box.Confirm(first, 2);
  EXPECT_EQ(m[1]->state.load(), Outgoing::kPending);

  box.SetConnected(true);
  uint64_t second = 0;
  EXPECT_EQ(TakeNow(box, 10, &second), (Payloads{"m2", "m3"}));
  EXPECT_NE(second, first);
  box.Confirm(second, 2);
  EXPECT_EQ(box.Stats().buffered, 0u);
  EXPECT_EQ(box.Stats().dropped, 0u);
  EXPECT_TRUE(box.Drain(common::Clock::now()));
}

// A full buffer during an outage: by default the oldest message makes room
// (its publisher learns it was dropped); refusing keeps the older ones and
// refuses the new one. Either way what is kept goes out in order.
TEST(Outbox, FullDuringAnOutageDropsTheOldestOrRefusesTheNewest) {
  struct Case {
    bool refuse;
    Payloads kept;
  } cases[] = {{false, {"m2", "m3"}}, {true, {"m1", "m2"}}};
  for (const auto& tc : cases) {
    BufferConfig c = Limits(2);
    c.RefuseUnstored = tc.refuse;
    Outbox box("MQTT", c);
    ASSERT_TRUE(box.Open().ok());
    std::vector<OutgoingPtr> m{Msg("m1"), Msg("m2"), Msg("m3")};
    ASSERT_TRUE(box.Push(m[0], std::nullopt).ok());
    ASSERT_TRUE(box.Push(m[1], std::nullopt).ok());
    Error third = box.Push(m[2], std::nullopt);
    if (tc.refuse) {
      EXPECT_TRUE(IsNotKept(third)) << third.Text();
      EXPECT_EQ(m[0]->state.load(), Outgoing::kPending);
    } else {
      EXPECT_TRUE(third.ok()) << third.Text();
      EXPECT_EQ(m[0]->state.load(), Outgoing::kFailed);
      EXPECT_EQ(m[0]->err.Text(), "dropped from the outage buffer");
    }
    EXPECT_EQ(box.Stats().dropped, 1u) << tc.refuse;
    EXPECT_EQ(box.Stats().buffered, 2u) << tc.refuse;
    box.SetConnected(true);
    EXPECT_EQ(TakeNow(box, 10), tc.kept) << tc.refuse;
  }
}

TEST(Outbox, RefusesWhatCanNeverBeSentOrKept) {
  {
    Outbox box("MQTT", Limits(10, 64));
    ASSERT_TRUE(box.Open().ok());
    box.SetConnected(true);
    Error big = box.Push(Msg(std::string(100, 'x')), std::nullopt);
    EXPECT_FALSE(big.ok());
    EXPECT_FALSE(IsNotKept(big)) << "sending it again would not help";
    EXPECT_NE(big.Text().find("exceeds its limit of 64 bytes"), std::string::npos) << big.Text();
  }
  {
    // Buffering off: nothing is kept while the connection is down.
    Outbox box("MQTT", Limits(0));
    ASSERT_TRUE(box.Open().ok());
    Error down = box.Push(Msg("m1"), std::nullopt);
    EXPECT_TRUE(IsNotKept(down)) << down.Text();
    EXPECT_EQ(down.Text(), "MQTT not connected");
    EXPECT_EQ(box.Stats().dropped, 1u);
  }
  {
    Outbox box("MQTT", Limits(10));
    ASSERT_TRUE(box.Open().ok());
    box.SetConnected(true);
    box.Close();
    EXPECT_TRUE(box.closed());
    EXPECT_TRUE(IsNotKept(box.Push(Msg("m1"), std::nullopt)));
    EXPECT_EQ(TakeNow(box, 10), Payloads{});
  }
}

// While connected a full queue makes publishers wait for room: until their
// deadline, or until the broker confirms what is ahead of them.
TEST(Outbox, ConnectedAndFullPublishersWaitForRoom) {
  Outbox box("MQTT", Limits(1));
  ASSERT_TRUE(box.Open().ok());
  box.SetConnected(true);
  ASSERT_TRUE(box.Push(Msg("m1"), std::nullopt).ok());
  Error late = box.Push(Msg("late"), common::Clock::now());
  EXPECT_TRUE(IsNotKept(late)) << late.Text();
  EXPECT_TRUE(late.Is(common::ErrDeadlineExceeded())) << late.Text();

  auto waiting = std::async(std::launch::async, [&] { return box.Push(Msg("m2"), std::nullopt); });
  uint64_t epoch = 0;
  EXPECT_EQ(TakeNow(box, 10, &epoch), (Payloads{"m1"}));
  box.Confirm(epoch, 1);
  EXPECT_TRUE(waiting.get().ok());
  EXPECT_EQ(TakeNow(box, 10), (Payloads{"m2"}));
}

class OutboxDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vantor-outbox-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  BufferConfig OnDisk(std::shared_ptr<SpoolFiles> files = nullptr) {
    BufferConfig c = Limits(100);
    c.Dir = dir_.string();
    c.Sync = 0ns;
    c.Files = std::move(files);
    return c;
  }
  // What a new run finds in the directory, in the order it sends it.
  Payloads NextRunSends() {
    Outbox box("MQTT", OnDisk());
    EXPECT_TRUE(box.Open().ok());
    box.SetConnected(true);
    const size_t n = box.Stats().buffered;
    return n == 0 ? Payloads{} : TakeNow(box, n);
  }
  fs::path dir_;
};

// What an outage leaves queued is on disk before its publish returns; a stop
// keeps it there, the next run sends it first, and a confirmation removes
// it from the directory.
TEST_F(OutboxDirTest, AnOutageOutlivesTheProcess) {
  {
    Outbox box("MQTT", OnDisk());
    ASSERT_TRUE(box.Open().ok());
    EXPECT_TRUE(box.durable());
    ASSERT_TRUE(box.Push(Msg("m1"), std::nullopt).ok());
    ASSERT_TRUE(box.Push(Msg("m2"), std::nullopt).ok());
    // A stop does not wait for an absent broker: the messages stay on disk.
    EXPECT_FALSE(box.Drain(common::Clock::now() + 10s));
  }
  {
    Outbox box("MQTT", OnDisk());
    ASSERT_TRUE(box.Open().ok());
    EXPECT_EQ(box.Stats().buffered, 2u);
    box.SetConnected(true);
    ASSERT_TRUE(box.Push(Msg("m3"), std::nullopt).ok());
    uint64_t epoch = 0;
    EXPECT_EQ(TakeNow(box, 10, &epoch), (Payloads{"m1", "m2", "m3"}));
    box.Confirm(epoch, 3);
    EXPECT_TRUE(box.Drain(common::Clock::now()));
  }
  EXPECT_EQ(NextRunSends(), Payloads{});
}

// A full disk during an outage: the messages stay in memory and count as
// spool errors; once the disk takes writes again, those held in memory go to
// disk first, so the files keep the publishing order.
TEST_F(OutboxDirTest, AFullDiskKeepsMessagesInMemoryAndTheFilesInOrder) {
  auto disk = std::make_shared<testsupport::FullDisk>();
  {
    Outbox box("MQTT", OnDisk(disk));
    ASSERT_TRUE(box.Open().ok());
    disk->full = true;
    ASSERT_TRUE(box.Push(Msg("m1"), std::nullopt).ok());
    ASSERT_TRUE(box.Push(Msg("m2"), std::nullopt).ok());
    EXPECT_GT(disk->failures.load(), 0);
    EXPECT_EQ(box.Stats().spool_errors, 2u);
    EXPECT_EQ(box.Stats().buffered, 2u);
    disk->full = false;
    ASSERT_TRUE(box.Push(Msg("m3"), std::nullopt).ok());
    EXPECT_EQ(box.Stats().spool_errors, 2u);
  }
  EXPECT_EQ(NextRunSends(), (Payloads{"m1", "m2", "m3"}));
}

}  // namespace
}  // namespace vantor::framework::mq
