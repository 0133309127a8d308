#pragma once
// The monitor window with the simulated module on its line, a fake clock
// that moves 300 ms per tick, and message boxes recorded instead of shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/crc.h"
#include "message_recorder.h"
#include "module/shared_state.h"
#include "monitor/rovan_dlg.h"
#include "sim/sim_line.h"

namespace vx340::testing {

class MonitorFixture : public ::testing::Test {
 protected:
  MonitorFixture() {
    shared.port.line = &line;
    shared.engine.SetClock([this] { return line.clock().nowMs; });
    dlg.Create();
  }

  // One timer-1 message, 300 ms after the last.
  void Tick(int id = CRovanDlg::kPollTimer) {
    line.clock().Advance(CRovanDlg::kPollPeriodMs);
    dlg.Timer(id);
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) Tick();
  }
  // Time passes between ticks; the event loop would wake the engine at its
  // deadline, which is what the pump stands for.
  void Elapse(uint64_t ms) {
    line.clock().Advance(ms);
    shared.engine.Pump();
  }
  void Press(int id) { dlg.Click(id); }

  std::string Value(int row) const { return dlg.ListGetItemText(CRovanDlg::IDC_VALUES, row, 2); }
  std::vector<uint8_t> LastWritten() const { return line.written().empty() ? std::vector<uint8_t>{} : line.written().back(); }
  // Function, register and count/value of the last request.
  struct Request {
    unsigned address, function, reg, value;
  };
  Request LastRequest() const {
    const auto w = LastWritten();
    if (w.size() != 8) return Request{0, 0, 0, 0};
    return Request{w[0], w[1], unsigned(w[2] << 8 | w[3]), unsigned(w[4] << 8 | w[5])};
  }
  static std::string Status(unsigned sent, unsigned received, unsigned timeouts) {
    char text[128];
    std::snprintf(text, sizeof text, "发送:%-6u \r\n收到:%-6u \r\n超时:%-6u", sent, received, timeouts);
    return text;
  }

  MessageRecorder boxes;
  sim::SimLine line;
  SharedState shared;
  CRovanDlg dlg{shared};
};

// `a` with its CRC appended.
inline std::vector<uint8_t> WithCrc(std::vector<uint8_t> a) {
  const uint16_t crc = Crc16Modbus(a.data(), static_cast<uint16_t>(a.size()));
  a.push_back(static_cast<uint8_t>(crc & 0xFF));
  a.push_back(static_cast<uint8_t>(crc >> 8));
  return a;
}

// Builds a read answer (function 3) with these register values.
inline std::vector<uint8_t> ReadAnswer(uint8_t address, const std::vector<uint16_t>& registers) {
  std::vector<uint8_t> a = {address, 3, static_cast<uint8_t>(2 * registers.size())};
  for (uint16_t r : registers) {
    a.push_back(static_cast<uint8_t>(r >> 8));
    a.push_back(static_cast<uint8_t>(r));
  }
  return WithCrc(std::move(a));
}

}  // namespace vx340::testing
