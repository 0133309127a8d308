#pragma once
// The settings window's second look at an answer the engine ended with:
// checked against the request that went out, and a write confirmed only by
// its echo, byte for byte. No Qt: the read sequence and the window share it.
#include <cstdint>
#include <vector>

#include "link/transaction.h"

namespace vx340::settings {

// The `detail` of a write answer that is a whole frame with a good CRC but
// not the echo of its request (another register or value); its outcome is
// Rejected.
inline constexpr const char* kEchoDiffers = "echo differs from the request";

// The engine's verdict on the answer to `request`, judged again: a frame the
// request-aware classification refuses takes that outcome, and a write answer
// that is not the echo is Rejected with kEchoDiffers. A read answer's byte
// count is not compared here: each read step judges whether it holds the
// registers it uses.
TransactionResult JudgeAnswer(const std::vector<uint8_t>& request, TransactionResult result);

}  // namespace vx340::settings
