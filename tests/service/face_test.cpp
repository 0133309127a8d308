// The Modbus TCP face's request handling without sockets: how an ADU is cut
// from a client's bytes, and what each request gets.
#include "service/face.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vx340::service {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds the bytes with AnswerAdu, the builder for answers, since requests and answers share one
// framing: a 7-byte header (transaction 0-1, protocol 2-3, length 4-5, unit 6), then the PDU.
// Bytes 2 and 3 are then overwritten, high byte first, so a case can ask for a wrong protocol id.
Bytes Adu(uint16_t tid, uint8_t unit, const Bytes& pdu, uint16_t protocol = 0) {
  Bytes b = AnswerAdu(tid, unit, pdu);
  b[2] = static_cast<uint8_t>(protocol >> 8);
  b[3] = static_cast<uint8_t>(protocol);
  return b;
}

TEST(FaceParse, CutsWholeAdusAndTellsGarbage) {
  // Function 3, start register 31, count 18: a 5-byte PDU. With the 7-byte header that makes the
  // 12 bytes expected in `used`, and the length field holds 6, the unit plus the PDU.
  const Bytes read = Adu(0x1234, 2, {3, 0, 31, 0, 18});
  struct Case {
    const char* what;
    Bytes bytes;
    ParsedAdu::Status status;
    size_t used;
  };
  // The second copy must stay unconsumed: `used` is 12 here, not 24, so a caller can cut the next
  // request from the rest.
  Bytes two = read;
  two.insert(two.end(), read.begin(), read.end());
  Bytes length1 = read;
  // Only the low byte of the length changes, as the high byte at index 4 is already 0.
  length1[5] = 1;  // a unit and no function
  Bytes length255 = read;
  // The length counts the unit byte too, so the largest valid value is 1 + 253 = 254.
  length255[5] = 255;  // beyond the longest PDU
  // 253 bytes of value 3, not the two bytes 253 and 3: the parentheses pick the count-and-value
  // constructor. 7 + 253 gives the 260 expected below.
  Bytes longest = Adu(1, 1, Bytes(253, 3));
  const std::vector<Case> cases = {
      {"nothing", {}, ParsedAdu::Status::NeedMore, 0},
      {"half a header", Bytes(read.begin(), read.begin() + 5), ParsedAdu::Status::NeedMore, 0},
      {"a header, half a PDU", Bytes(read.begin(), read.begin() + 9), ParsedAdu::Status::NeedMore, 0},
      {"one whole", read, ParsedAdu::Status::Request, 12},
      {"two back to back: the first", two, ParsedAdu::Status::Request, 12},
      {"protocol id 1", Adu(1, 2, {3, 0, 31, 0, 18}, 1), ParsedAdu::Status::Garbage, 0},
      {"protocol id told by 4 bytes", {0, 1, 0, 7}, ParsedAdu::Status::Garbage, 0},
      {"length 1", length1, ParsedAdu::Status::Garbage, 0},
      {"length 255", length255, ParsedAdu::Status::Garbage, 0},
      {"the longest PDU", longest, ParsedAdu::Status::Request, 260},
  };
  for (const Case& c : cases) {
    const ParsedAdu p = ParseAdu(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(p.status, c.status) << c.what;
    EXPECT_EQ(p.used, c.used) << c.what;
  }
  const ParsedAdu p = ParseAdu(read.data(), read.size());
  EXPECT_EQ(p.request.transaction, 0x1234);
  EXPECT_EQ(p.request.unit, 2);
  EXPECT_EQ(p.request.function, 3);
  EXPECT_EQ(p.request.data, (Bytes{0, 31, 0, 18}));
}

class FaceDecide : public ::testing::Test {
 protected:
  // Unit 2 was polled 100 ms ago, unit 3 has the same data aged 5000 ms, and unit 4 is offline.
  // Status word i holds 1000 + i, so a value in an answer shows which word it came from.
  FaceDecide() {
    ModuleView fresh;
    fresh.haveStatus = true;
    fresh.ageMs = 100;
    for (size_t i = 0; i < fresh.status.size(); ++i) fresh.status[i] = static_cast<uint16_t>(1000 + i);
    modules[2] = fresh;
    ModuleView stale = fresh;
    stale.ageMs = 5000;
    modules[3] = stale;
    ModuleView offline;
    offline.offline = true;
    modules[4] = offline;
  }
  // Packs a and b high byte first into the four data bytes. For function 3 they are the start
  // register and the count, for function 6 the register and its value.
  FaceDecision Ask(uint8_t unit, uint8_t function, uint16_t a, uint16_t b, const FacePolicy& policy = {}) {
    FaceRequest r;
    r.transaction = 0xBEEF;
    r.unit = unit;
    r.function = function;
    r.data = {static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a), static_cast<uint8_t>(b >> 8),
              static_cast<uint8_t>(b)};
    return Decide(r, policy, [this](unsigned u) -> std::optional<ModuleView> {
      const auto it = modules.find(u);
      // No view means that the line has no such unit, which Decide must answer differently from a
      // unit that is known but offline.
      if (it == modules.end()) return std::nullopt;
      return it->second;
    });
  }
  // An exception answer is 9 bytes: the header, the function with its top bit set, and the code.
  // Anything else yields 0, which no case expects, so a normal answer or a forwarded request fails
  // the comparison.
  static uint8_t ExceptionOf(const FaceDecision& d) {
    if (d.kind != FaceDecision::Kind::Answer || d.answer.size() != 9 || (d.answer[7] & 0x80) == 0) return 0;
    return d.answer[8];
  }
  std::map<unsigned, ModuleView> modules;
};

TEST_F(FaceDecide, RefusalsCarryTheDocumentedException) {
  FacePolicy noWrites;
  // With an empty list function 6 itself is refused as illegal. With a list that has entries, a
  // register outside it gets an illegal address instead.
  noWrites.writes.clear();
  FacePolicy rules;
  rules.writes = {29, 30, 83};
  struct Case {
    const char* what;
    uint8_t unit, function;
    uint16_t a, b;
    FacePolicy policy;
    uint8_t exception;
  };
  const std::vector<Case> cases = {
      {"input registers", 2, 4, 31, 1, {}, kIllegalFunction},
      {"write multiple", 2, 16, 29, 1, {}, kIllegalFunction},
      {"writes off", 2, 6, 29, 8, noWrites, kIllegalFunction},
      {"register 0 (the address)", 2, 6, 0, 5, {}, kIllegalDataAddress},
      {"protected parameter 16", 2, 6, 16, 1, {}, kIllegalDataAddress},
      {"a rule register not named", 2, 6, 82, 1, {}, kIllegalDataAddress},
      {"a rule register not named, other rules named", 2, 6, 84, 1, rules, kIllegalDataAddress},
      {"no registers", 2, 3, 31, 0, {}, kIllegalDataValue},
      {"126 registers", 2, 3, 0, 126, {}, kIllegalDataValue},
      {"past the last register", 2, 3, 65500, 100, {}, kIllegalDataAddress},
      {"unit not on the line", 9, 3, 31, 1, {}, kGatewayPathUnavailable},
      {"unit 0", 0, 3, 31, 1, {}, kGatewayPathUnavailable},
      {"unit 255", 255, 3, 31, 1, {}, kGatewayPathUnavailable},
      {"offline module, read", 4, 3, 0, 16, {}, kGatewayTargetFailed},
      {"offline module, allowed write", 4, 6, 29, 8, {}, kGatewayTargetFailed},
  };
  for (const Case& c : cases) {
    const FaceDecision d = Ask(c.unit, c.function, c.a, c.b, c.policy);
    EXPECT_EQ(ExceptionOf(d), c.exception) << c.what;
    // Stops the test before the lines below index up to byte 7 of a shorter answer.
    ASSERT_GE(d.answer.size(), 8u) << c.what;
    EXPECT_EQ(d.answer[0] << 8 | d.answer[1], 0xBEEF) << c.what << ": the request's transaction id";
    EXPECT_EQ(d.answer[6], c.unit) << c.what << ": the request's unit id";
    EXPECT_EQ(d.answer[7], c.function | 0x80) << c.what;
  }
}

TEST_F(FaceDecide, StatusFromTheLastPollOnlyWhileFresh) {
  // Registers 32 to 40 (channels) of a module polled 100 ms ago.
  const FaceDecision hit = Ask(2, 3, 32, 9);
  ASSERT_EQ(hit.kind, FaceDecision::Kind::Answer);
  EXPECT_TRUE(hit.fromCache);
  // 9 bytes come before the data (header, function, byte count), then 9 registers of 2 bytes each.
  ASSERT_EQ(hit.answer.size(), 9u + 18u);
  EXPECT_EQ(hit.answer[4] << 8 | hit.answer[5], 3 + 18) << "MBAP length: unit, function, count, data";
  EXPECT_EQ(hit.answer[8], 18);
  EXPECT_EQ(hit.answer[9] << 8 | hit.answer[10], 1001) << "register 32 is the block's second";
  // The ninth register sits at 9 + 2 * 8 = 25. Register 40 is status word 9, hence 1009.
  EXPECT_EQ(hit.answer[25] << 8 | hit.answer[26], 1009);

  struct Case {
    const char* what;
    uint8_t unit;
    uint16_t start, count;
    bool cache;
  };
  // The block covers registers 31 to 48. One register outside it, such as 30 or 49, sends the
  // whole read to the line; no answer is pieced together from both sources.
  for (const Case& c : std::vector<Case>{{"stale", 3, 31, 18, true},
                                         {"reaching below the block", 2, 30, 2, true},
                                         {"reaching past the block", 2, 48, 2, true},
                                         {"the header", 2, 0, 16, true},
                                         {"cache off", 2, 31, 18, false}}) {
    FacePolicy p;
    p.cache = c.cache;
    const FaceDecision d = Ask(c.unit, 3, c.start, c.count, p);
    EXPECT_EQ(d.kind, FaceDecision::Kind::Read) << c.what << ": goes through the line";
    EXPECT_EQ(d.start, c.start) << c.what;
    EXPECT_EQ(d.count, c.count) << c.what;
  }
  const FaceDecision whole = Ask(2, 3, 31, 18);
  EXPECT_TRUE(whole.fromCache) << "the whole block";
}

TEST_F(FaceDecide, AllowedWritesGoToTheLine) {
  FacePolicy p;
  // Parameter 16 is refused under the default policy in the test above; naming it in the list is
  // what opens it.
  p.writes = {29, 30, 16};
  for (const uint16_t reg : {29, 30, 16}) {
    const FaceDecision d = Ask(2, 6, reg, 0x0008, p);
    ASSERT_EQ(d.kind, FaceDecision::Kind::Write) << reg;
    EXPECT_EQ(d.start, reg);
    EXPECT_EQ(d.value, 0x0008);
  }
}

}  // namespace
}  // namespace vx340::service
