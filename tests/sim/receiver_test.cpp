// What a module's UART makes of the line at its own settings and at others.
#include "sim/receiver.h"

#include <gtest/gtest.h>

#include <bit>

#include "frames.h"

namespace vx340::sim {
namespace {

using test::Bytes;
using test::ReadRequest;

std::vector<ReceivedChar> Receive(const Bytes& bytes, CharFormat tx, CharFormat rx) {
  return ReceiveAcross(bytes.data(), bytes.size(), tx, rx);
}

Bytes Values(const std::vector<ReceivedChar>& chars) {
  Bytes b;
  for (const auto& c : chars) b.push_back(c.value);
  return b;
}

size_t Errors(const std::vector<ReceivedChar>& chars) {
  size_t n = 0;
  for (const auto& c : chars) n += c.error;
  return n;
}

TEST(Receiver, AtTheSendersSettingsEveryByteArrivesWhole) {
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  for (const CharFormat f : {CharFormat{9600, 0}, CharFormat{19200, 1}, CharFormat{115200, 2}, CharFormat{14400, 0}}) {
    const auto got = Receive(all, f, f);
    EXPECT_EQ(Values(got), all) << f.baud << " parity " << f.parityIndex;
    EXPECT_EQ(Errors(got), 0u) << f.baud << " parity " << f.parityIndex;
  }
}

// At the right rate, a receiver without parity takes an even-parity bit for
// its stop bit: a character whose parity bit is 1 passes, one whose parity
// bit is 0 is a framing error.
TEST(Receiver, NoParityReceiverOnAnEvenParityLine) {
  const Bytes bytes{0x00, 0x01, 0x03, 0x07, 0xFF, 0xFE};
  const auto got = Receive(bytes, {9600, 2}, {9600, 0});
  ASSERT_EQ(Values(got), bytes);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const bool parityBitIsOne = std::popcount(bytes[i]) % 2 == 1;
    EXPECT_EQ(got[i].error, !parityBitIsOne) << i;
  }
}

struct MismatchCase {
  CharFormat tx;
  CharFormat rx;
};

TEST(Receiver, AtOtherSettingsARequestNeverArrivesClean) {
  const Bytes request = ReadRequest(2, 31, 18);
  const MismatchCase cases[] = {
      {{9600, 0}, {19200, 0}},  {{19200, 0}, {9600, 0}}, {{9600, 0}, {4800, 0}},  {{9600, 0}, {14400, 0}},
      {{9600, 0}, {115200, 0}}, {{115200, 0}, {9600, 0}}, {{57600, 2}, {38400, 2}}, {{9600, 0}, {9600, 1}},
      {{9600, 0}, {9600, 2}},   {{9600, 1}, {9600, 2}},  {{9600, 2}, {9600, 1}},
  };
  for (const auto& c : cases) {
    const auto got = Receive(request, c.tx, c.rx);
    const std::string name = std::to_string(c.tx.baud) + "/" + std::to_string(c.tx.parityIndex) + " -> " +
                             std::to_string(c.rx.baud) + "/" + std::to_string(c.rx.parityIndex);
    // Other bytes, or the same ones flagged (odd against even parity).
    EXPECT_TRUE(Values(got) != request || Errors(got) == got.size()) << name;
    // A receiver at twice the rate or more sees more characters than were
    // sent, one at half the rate or less fewer.
    if (c.rx.baud >= 2 * c.tx.baud) {
      EXPECT_GT(got.size(), request.size()) << name;
    }
    if (2 * c.rx.baud <= c.tx.baud) {
      EXPECT_LT(got.size(), request.size()) << name;
    }
  }
}

// A receiver at 2 stop bits looks for the second where a sender at 1, sending
// back to back, has its next start bit; one at 1 takes a second stop bit for
// idle line. Parity and a second stop bit fill the same 11th bit, and are
// still told apart.
TEST(Receiver, SecondStopBit) {
  const Bytes request = ReadRequest(2, 31, 18);
  for (const MismatchCase& c : {MismatchCase{{9600, 0, 2}, {9600, 0, 2}}, MismatchCase{{9600, 0, 2}, {9600, 0, 1}},
                                MismatchCase{{19200, 2, 2}, {19200, 2, 2}}, MismatchCase{{19200, 1, 2}, {19200, 1, 1}}}) {
    const auto got = Receive(request, c.tx, c.rx);
    EXPECT_EQ(Values(got), request) << c.tx.stopBits << " -> " << c.rx.stopBits;
    EXPECT_EQ(Errors(got), 0u) << c.tx.stopBits << " -> " << c.rx.stopBits;
  }
  for (const MismatchCase& c : {MismatchCase{{9600, 0, 1}, {9600, 0, 2}}, MismatchCase{{9600, 2, 1}, {9600, 0, 2}},
                                MismatchCase{{9600, 0, 2}, {9600, 2, 1}}, MismatchCase{{9600, 2, 1}, {9600, 2, 2}}}) {
    const auto got = Receive(request, c.tx, c.rx);
    const std::string name = std::to_string(c.tx.parityIndex) + "/" + std::to_string(c.tx.stopBits) + " -> " +
                             std::to_string(c.rx.parityIndex) + "/" + std::to_string(c.rx.stopBits);
    EXPECT_GT(Errors(got), 0u) << name;
  }
}

TEST(Receiver, NothingSentNothingReceived) {
  EXPECT_TRUE(Receive({}, {9600, 0}, {19200, 0}).empty());
  EXPECT_TRUE(Receive({0x01}, {0, 0}, {9600, 0}).empty());  // a line at rate 0 carries nothing
}

}  // namespace
}  // namespace vx340::sim
