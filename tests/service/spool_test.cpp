// The spool on a real folder: order across files and restarts, a torn
// last record cut off, the bound, and acknowledged files removed.
#include "service/spool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vx340::service {
namespace {

namespace fs = std::filesystem;

// Each test works on its own fresh temporary folder with a real Spool, and acts out a restart by
// destroying the spool and opening another on the same folder. A record carries its id inside its
// payload, so Drain can check every record it reads against the id the spool gave it. This relies
// on ids starting at 1 in a new folder and rising by one with each append.
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vx340-spool-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::unique_ptr<Spool> Open(uint64_t maxBytes = 1 << 20, uint64_t segment = 4096) {
    std::string error;
    auto spool = Spool::Open(dir, maxBytes, &error, segment);
    EXPECT_NE(spool, nullptr) << error;
    return spool;
  }
  static std::string Payload(uint64_t i) { return "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(90, 'x') + "\"}"; }
  // Reading moves the spool's position but acknowledges nothing; only Ack lowers pending().
  std::vector<uint64_t> Drain(Spool& spool) {
    std::vector<uint64_t> ids;
    while (auto r = spool.Next()) {
      EXPECT_EQ(r->payload, Payload(r->id));
      ids.push_back(r->id);
    }
    return ids;
  }
  size_t Files() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".seg";
    return n;
  }
  std::string dir;
};

TEST_F(SpoolTest, RecordsComeBackInOrderAcrossFilesAndRestarts) {
  {
    // The inner scope ends the first spool before the second opens the same folder.
    auto spool = Open();
    for (uint64_t i = 1; i <= 100; ++i) {
      ASSERT_EQ(spool->nextId(), i);
      ASSERT_TRUE(spool->Append("vx340/bench/1/samples", Payload(i)));
    }
    EXPECT_GT(Files(), 1u) << "the records span several files";
    const auto ids = Drain(*spool);
    ASSERT_EQ(ids.size(), 100u);
    for (uint64_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
    // An acknowledgement covers all ids up to the one given: 1 to 40 are done, 41 to 100 remain,
    // which makes the 60 pending below.
    spool->Ack(40, true);
  }
  auto spool = Open();
  EXPECT_EQ(spool->acked(), 40u);
  EXPECT_EQ(spool->pending(), 60u);
  EXPECT_EQ(spool->nextId(), 101u) << "ids go on rising after a restart";
  const auto ids = Drain(*spool);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), 41u);
  EXPECT_EQ(ids.back(), 100u);
}

TEST_F(SpoolTest, RewindGivesAgainWhatWasNotAcknowledged) {
  auto spool = Open();
  for (uint64_t i = 1; i <= 10; ++i) spool->Append("t", Payload(i));
  for (int i = 0; i < 6; ++i) spool->Next();
  spool->Ack(3);
  spool->Rewind();
  // Six were read and three acknowledged, so reading resumes at 4, neither at 7 nor at 1.
  EXPECT_EQ(spool->Next()->id, 4u);
}

TEST_F(SpoolTest, ATornLastRecordIsCutOffAndTheRestKept) {
  {
    auto spool = Open();
    for (uint64_t i = 1; i <= 5; ++i) spool->Append("t", Payload(i));
  }
  // A power cut in the middle of the sixth record.
  std::string last;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Directory iteration has no set order, so the greatest path is taken as the newest file.
    if (e.path().extension() == ".seg" && e.path().string() > last) last = e.path().string();
  }
  {
    std::ofstream torn(last, std::ios::binary | std::ios::app);
    torn << "VXS1\x40\x00\x00\x00garbage";
  }
  auto spool = Open();
  EXPECT_EQ(spool->cutOff(), 1u);
  // The torn record's id is given out again.
  EXPECT_EQ(spool->nextId(), 6u);
  EXPECT_EQ(Drain(*spool).size(), 5u);
  ASSERT_TRUE(spool->Append("t", Payload(6)));
  spool.reset();
  auto again = Open();
  EXPECT_EQ(again->cutOff(), 0u) << "the cut left a sound file";
  EXPECT_EQ(Drain(*again).size(), 6u);
}

TEST_F(SpoolTest, AtTheBoundTheOldestFileGoesAndIsCounted) {
  auto spool = Open(16384, 4096);
  // The payloads alone exceed 100,000 bytes, far over the 16384 allowed, so files must go.
  for (uint64_t i = 1; i <= 1000; ++i) ASSERT_TRUE(spool->Append("t", Payload(i)));
  EXPECT_LE(spool->bytes(), 16384u + 4096u);
  EXPECT_GT(spool->dropped(), 0u);
  EXPECT_EQ(spool->pending() + spool->dropped(), 1000u) << "every record is delivered, pending or counted as dropped";
  const auto ids = Drain(*spool);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), 1000u);
  // With 850 dropped, for example, the first id left would be 851.
  EXPECT_EQ(ids.front(), spool->dropped() + 1) << "what is left is the newest, in order";
}

TEST_F(SpoolTest, DeliveredFilesAreRemoved) {
  auto spool = Open(1 << 20, 4096);
  for (uint64_t i = 1; i <= 200; ++i) spool->Append("t", Payload(i));
  const size_t before = Files();
  spool->Ack(200, true);
  EXPECT_LT(Files(), before);
  EXPECT_EQ(Files(), 1u) << "only the file being written stays";
  EXPECT_EQ(spool->pending(), 0u);
  EXPECT_FALSE(spool->Next());
}

TEST_F(SpoolTest, AFolderThatCannotBeMadeIsNamed) {
  std::string error;
  // Folders cannot be created under /proc, even by root.
  EXPECT_EQ(Spool::Open("/proc/vx340-spool", 1 << 20, &error), nullptr);
  EXPECT_NE(error.find("/proc/vx340-spool"), std::string::npos) << error;
}

}  // namespace
}  // namespace vx340::service
