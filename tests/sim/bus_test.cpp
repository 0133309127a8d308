// Modules sharing one line, driven by hand: what each hears, who answers,
// and when.
#include "sim/bus.h"

#include <gtest/gtest.h>

#include "frames.h"
#include "link/frame.h"
#include "module/registers.h"

namespace vx340::sim {
namespace {

using test::Bytes;
using test::Hex;
using test::ReadRequest;
using test::WriteRequest;

constexpr uint64_t kMs = 1000000;

DeviceConfig Module(unsigned address, int baudIndex, int parityIndex, uint16_t countdown = 0) {
  DeviceConfig c;
  c.address = address;
  c.baudIndex = baudIndex;
  c.parityIndex = parityIndex;
  c.countdown = countdown;
  return c;
}

struct Sent {
  size_t module;
  Bytes bytes;
  CharFormat format;
  uint64_t startNs;
  uint64_t endNs;
};

// The line as the serving loop drives it, on a clock that moves only here:
// every answer takes its wire time.
class Line {
 public:
  explicit Line(Bus& bus) : bus_(bus) {}

  // The master writes at `line` settings, then the line runs until quiet.
  std::vector<Sent> Send(const Bytes& request, LineFormat line) {
    bus_.Hear(request.data(), request.size(), line, now);
    return RunUntilQuiet();
  }

  std::vector<Sent> RunUntilQuiet() {
    std::vector<Sent> sent;
    for (int guard = 0; guard < 1000; ++guard) {
      const auto wake = bus_.NextWakeNs();
      if (!wake) return sent;
      now = std::max(now, *wake);
      bus_.Poll(now);
      while (const auto a = bus_.TakeDue(now)) {
        const uint64_t end = now + a->bytes.size() * CharTimeNs(a->format.baud, a->format.parityIndex);
        sent.push_back(Sent{a->module, a->bytes, a->format, now, end});
        bus_.Transmitted(*a, end);
        now = end;
      }
    }
    ADD_FAILURE() << "the bus never went quiet";
    return sent;
  }

  uint64_t now = 1 * kMs;

 private:
  Bus& bus_;
};

LineFormat At(uint32_t baud, int parity) { return LineFormat{{baud, parity}, false}; }

// Module 1 at 9600 without parity, 2 at 19200 without parity, 3 at 9600 odd.
class ThreeModules : public ::testing::Test {
 protected:
  Bus bus{{Module(1, 3, 0), Module(2, 5, 0), Module(3, 3, 1)}};
  Line line{bus};
};

struct WhoCase {
  LineFormat line;
  unsigned address;
  int answers;  // module index, -1 none
};

TEST_F(ThreeModules, OnlyTheAddressedModuleAtTheLinesSettingsAnswers) {
  const LineFormat evenOrNone{{9600, 0}, true};  // what a pty shows for either
  const WhoCase cases[] = {
      {At(9600, 0), 1, 0},   {At(9600, 0), 2, -1},  {At(9600, 0), 3, -1},  {At(19200, 0), 1, -1},
      {At(19200, 0), 2, 1},  {At(19200, 0), 3, -1}, {At(9600, 1), 1, -1},  {At(9600, 1), 2, -1},
      {At(9600, 1), 3, 2},   {At(9600, 2), 1, -1},  {evenOrNone, 1, 0},    {evenOrNone, 3, -1},
      {At(4800, 0), 1, -1},  {At(19200, 1), 2, -1}, {At(9600, 0), 9, -1},
  };
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.line.format.baud) + "/" + std::to_string(c.line.format.parityIndex) +
                             (c.line.evenOrNone ? "?" : "") + " to " + std::to_string(c.address);
    const Bytes request = ReadRequest(c.address, 16, 1);
    const auto sent = line.Send(request, c.line);
    if (c.answers < 0) {
      EXPECT_TRUE(sent.empty()) << name;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << name;
    EXPECT_EQ(sent[0].module, static_cast<size_t>(c.answers)) << name;
    EXPECT_TRUE(AcceptReadAnswer(sent[0].bytes.data(), sent[0].bytes.size(), c.address)) << name;
    EXPECT_EQ(sent[0].format, bus.receiverFormat(sent[0].module)) << name;
  }
}

TEST_F(ThreeModules, NoiseDoesNotCostTheNextRequestAtTheRightRate) {
  std::vector<Bus::Heard> heard;
  bus.SetHeardHook([&](const Bus::Heard& h) { heard.push_back(h); });
  const auto noiseAt2 = [&] {
    for (const auto& h : heard) {
      if (h.module == 1 && h.noise) return true;
    }
    return false;
  };
  const Bytes request = ReadRequest(2, 31, 18);
  // Right after the noise, sooner than the 3.5 characters (1.8 ms) of
  // silence that would end it: the noise goes as garbage in front.
  bus.Hear(request.data(), request.size(), At(9600, 0), line.now);
  line.now += 1 * kMs;
  auto sent = line.Send(request, At(19200, 0));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].module, 1u);
  EXPECT_FALSE(noiseAt2());
  EXPECT_EQ(bus.module(1).requestCount(), 1u);

  // After a pause: the silence ends the noise as a frame of its own, which
  // is dropped.
  heard.clear();
  EXPECT_TRUE(line.Send(request, At(9600, 0)).empty());
  EXPECT_TRUE(noiseAt2());
  line.now += 50 * kMs;
  sent = line.Send(request, At(19200, 0));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].module, 1u);
  EXPECT_EQ(bus.module(1).requestCount(), 2u);
}

TEST(Bus, AnswersTakeTurnsWithAPauseBetween) {
  Bus bus{{Module(1, 3, 0), Module(4, 3, 0), Module(5, 3, 0)}};
  Line line(bus);
  // Four requests in one burst: the last module first, and the first module
  // twice (its second request waits for its first answer).
  Bytes burst;
  for (const Bytes& r : {ReadRequest(5, 31, 18), ReadRequest(1, 31, 18), WriteRequest(4, 1, 0), ReadRequest(1, 0, 2)}) {
    burst.insert(burst.end(), r.begin(), r.end());
  }
  const auto sent = line.Send(burst, At(9600, 0));
  ASSERT_EQ(sent.size(), 4u);
  const uint64_t charNs = CharTimeNs(9600, 0);
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GE(sent[i].startNs, sent[i - 1].endNs + charNs * 7 / 2) << i;
  }
  // In the order the requests came.
  const size_t order[] = {2, 0, 1, 0};
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].module, order[i]) << i;
  EXPECT_EQ(sent[3].bytes.size(), 9u);
}

TEST(Bus, ABroadcastIsCarriedOutByEveryModuleThatHearsIt) {
  Bus bus{{Module(1, 3, 0), Module(2, 3, 0), Module(3, 5, 0), Module(4, 3, 1)}};
  Line line(bus);
  EXPECT_TRUE(line.Send(WriteRequest(0, reg::kCountdown, 30), At(9600, 0)).empty());
  EXPECT_EQ(bus.module(0).Register(reg::kCountdown), 30);
  EXPECT_EQ(bus.module(1).Register(reg::kCountdown), 30);
  EXPECT_EQ(bus.module(2).Register(reg::kCountdown), 0);  // 19200: noise
  EXPECT_EQ(bus.module(3).Register(reg::kCountdown), 0);  // odd parity: noise
}

TEST(Bus, NewSettingsHoldFromTheEndOfTheEcho) {
  Bus bus{{Module(1, 3, 0, 60), Module(2, 3, 0)}};
  Line line(bus);
  const Bytes change = WriteRequest(1, reg::kCommWord, 0x0106);  // address 1, 19200, no parity
  auto sent = line.Send(change, At(9600, 0));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Hex(sent[0].bytes), Hex(change));
  EXPECT_EQ(sent[0].format, (CharFormat{9600, 0}));  // the echo at the old settings
  EXPECT_EQ(bus.TakeNewSettings(), (CharFormat{19200, 0}));
  EXPECT_FALSE(bus.TakeNewSettings());
  EXPECT_TRUE(line.Send(ReadRequest(1, 0, 1), At(9600, 0)).empty());
  EXPECT_EQ(line.Send(ReadRequest(2, 0, 1), At(9600, 0)).size(), 1u);  // the other module is still at 9600
  line.now += 50 * kMs;
  sent = line.Send(ReadRequest(1, 0, 1), At(19200, 0));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].format, (CharFormat{19200, 0}));
}

}  // namespace
}  // namespace vx340::sim
