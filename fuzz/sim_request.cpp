// The simulated module's request handler fed a stream of requests. Input:
// byte 0 picks answer faults (0 = none); then records of
// [flags][time step in 10 ms][length][bytes], where flag bit 0 appends a
// good CRC so the fuzzer reaches the register logic. Without faults every
// answer is well formed and tells the truth about the registers, and a
// request longer than 256 bytes gets none.
#include "fuzz/fuzz_support.h"
#include "link/frame.h"
#include "sim/device.h"

using namespace vx340;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  sim::DeviceConfig config;
  config.unlockValue = 0x1234;
  config.countdown = 30;
  sim::Device device(config);
  const uint8_t faultBits = data[0];
  sim::FaultPlan plan;
  if (faultBits & 0x01) plan.dropEvery = 2 + (faultBits >> 5);
  if (faultBits & 0x02) plan.badCrcEvery = 2 + (faultBits >> 5);
  if (faultBits & 0x04) plan.wrongAddressEvery = 2 + (faultBits >> 5);
  if (faultBits & 0x08) plan.exception = static_cast<uint8_t>(faultBits >> 4);
  if (faultBits & 0x10) plan.garbageEvery = 2 + (faultBits >> 5);
  device.SetFaults(plan);
  const bool clean = !plan.any();

  size_t pos = 1;
  uint64_t now = 0;
  while (pos + 3 <= size) {
    const uint8_t flags = data[pos];
    now += uint64_t{data[pos + 1]} * 10;
    size_t length = std::min<size_t>(data[pos + 2], size - pos - 3);
    std::vector<uint8_t> request(data + pos + 3, data + pos + 3 + length);
    pos += 3 + length;
    if (flags & 1) {
      const uint16_t crc = fuzz::BitwiseCrc(request.data(), request.size());
      request.push_back(static_cast<uint8_t>(crc));
      request.push_back(static_cast<uint8_t>(crc >> 8));
    }
    const unsigned addressBefore = device.address();
    const std::vector<uint8_t> exact = fuzz::Exact(request.data(), request.size());
    const std::vector<uint8_t> answer = device.Handle(exact.data(), exact.size(), now);
    FUZZ_CHECK(answer.size() <= 5 + 2 * sim::kMaxReadCount);
    if (!clean) continue;

    const bool goodCrc = request.size() >= 4 && fuzz::CrcAt(request.data(), request.size() - 2);
    // Longer than any RTU frame: noise, whatever its CRC says.
    if (!goodCrc || request[0] != addressBefore || request.size() > kMaxRtuFrameBytes) {
      FUZZ_CHECK(answer.empty());
      continue;
    }
    if (answer.empty()) {
      // Only a malformed read or write goes unanswered.
      FUZZ_CHECK((request[1] == 3 || request[1] == 6) && request.size() != 8);
      continue;
    }
    FUZZ_CHECK(answer.size() >= 5 && fuzz::CrcAt(answer.data(), answer.size() - 2));
    FUZZ_CHECK(answer[0] == addressBefore);
    if (answer[1] & 0x80) {
      FUZZ_CHECK(answer.size() == 5 && answer[1] == (request[1] | 0x80));
      FUZZ_CHECK(answer[2] >= 1 && answer[2] <= 4);
      continue;
    }
    FUZZ_CHECK(answer[1] == request[1]);
    if (request[1] == kFunctionReadHolding) {
      const unsigned start = static_cast<unsigned>(request[2] << 8 | request[3]);
      const unsigned count = static_cast<unsigned>(request[4] << 8 | request[5]);
      FUZZ_CHECK(count >= 1 && count <= sim::kMaxReadCount && start + count <= sim::kRegisterCount);
      FUZZ_CHECK(answer[2] == 2 * count && answer.size() == 5 + 2 * count);
      FUZZ_CHECK(AcceptReadAnswer(answer.data(), answer.size(), addressBefore));
      for (unsigned i = 0; i < count; ++i) {
        FUZZ_CHECK(ReadAnswerRegister(answer.data(), i) == device.Register(start + i));
      }
    } else {
      FUZZ_CHECK(request[1] == kFunctionWriteSingle);
      FUZZ_CHECK(answer == request);
      FUZZ_CHECK(AcceptWriteAnswer(answer.data(), answer.size(), addressBefore));
    }
  }
  return 0;
}
