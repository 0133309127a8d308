#pragma once
// The settings window on the offscreen platform with the simulated module
// behind the port. Timers are driven by calling the tick handler after moving
// the fake clock by the timer's period; no event loop runs, so the engine
// sees the time move when a tick pumps it.
#include <gtest/gtest.h>

#include <QDialog>
#include <QTest>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dialog/dialog.h"
#include "dialog/dialog_qt.h"
#include "link/frame.h"
#include "link/port.h"
#include "module/encodings.h"
#include "module/shared_state.h"
#include "settings/set_dlg.h"
#include "sim/device.h"
#include "sim/sim_line.h"

namespace vx340::test {

using Frame = std::vector<uint8_t>;

inline Frame ReadFrame(unsigned address, unsigned start, unsigned count) {
  RequestFrame f;
  BuildReadRequest(f, address, start, count);
  return Frame(f.bytes.begin(), f.bytes.end());
}

inline Frame WriteFrame(unsigned address, unsigned reg, unsigned value) {
  RequestFrame f;
  BuildWriteRequest(f, address, reg, value);
  return Frame(f.bytes.begin(), f.bytes.end());
}

// A valid read answer carrying `registers`.
inline Frame ReadAnswer(uint8_t address, const std::vector<uint16_t>& registers) {
  Frame a{address, 3, static_cast<uint8_t>(2 * registers.size())};
  for (uint16_t r : registers) {
    a.push_back(static_cast<uint8_t>(r >> 8));
    a.push_back(static_cast<uint8_t>(r));
  }
  sim::AppendCrc(a);
  return a;
}

inline constexpr uint16_t kUnlock = 0x5A5A;

inline sim::DeviceConfig ModuleConfig(uint16_t countdown = 0) {
  sim::DeviceConfig c;
  c.address = 1;
  c.baudIndex = 3;
  c.parityIndex = 0;
  c.unlockValue = kUnlock;
  c.countdown = countdown;
  return c;
}

class SettingsFixture : public ::testing::Test {
 protected:
  explicit SettingsFixture(sim::DeviceConfig config = ModuleConfig()) : device(config), line(device, clock) {}

  void SetUp() override {
    shared.port.line = &line;
    // The engine's deadlines go by the line's clock, which only the test moves.
    shared.engine.SetClock([this] { return clock.nowMs; });
    previousHandler =
        dlg::SetMessageBoxHandler([this](const std::string& text, const std::string&, dlg::MessageKind kind) {
          if (kind == dlg::MessageKind::Question) {
            questions.push_back(text);
            return questionAnswer;
          }
          boxes.push_back(text);
          details.push_back(dlg::MessageDetail());
          if (onBox) onBox(text);
          return dlg::IDOK;
        });
  }

  void TearDown() override {
    window.reset();
    dlg::SetMessageBoxHandler(std::move(previousHandler));
  }

  // The monitor's part of the opening: the port opened with its settings.
  void OpenPort(int baudIndex = 3, int parityIndex = 0) {
    ASSERT_TRUE(vx340::OpenPort(shared.port, 0, BaudTable[static_cast<size_t>(baudIndex)], parityIndex).ok);
  }

  // Opens the window (which sends the header read) without running the read
  // sequence further.
  void OpenWindow(int address = 1, int baudIndex = 3, int parityIndex = 0) {
    OpenPort(baudIndex, parityIndex);
    window = std::make_unique<SetDlg>(shared, address, baudIndex, parityIndex);
    window->SetUnlockSource([this] { return unlock; });
    window->Create();
  }

  // One tick of timer `id` after its period has passed. What the module
  // answered meanwhile is taken in when it came, as the event loop does when
  // the line has input.
  void Tick(int id) {
    ASSERT_TRUE(window->IsTimerRunning(id)) << "timer " << id;
    shared.engine.Pump();
    clock.Advance(static_cast<uint64_t>(window->TimerPeriod(id)));
    window->Timer(id);
  }

  // Ticks timer 1 until the sequence ends: three ticks when the module
  // answers, more when a step waits for its time-out.
  void RunReadSequence(int limit = 16) {
    for (int i = 0; i < limit && window->IsTimerRunning(SetDlg::kReadTimer); ++i) Tick(SetDlg::kReadTimer);
    ASSERT_FALSE(window->IsTimerRunning(SetDlg::kReadTimer));
  }

  // Ticks timer 2 until the chain stops it (at most `limit` ticks).
  void RunWriteChain(int limit = 12) {
    for (int i = 0; i < limit && window->IsTimerRunning(SetDlg::kWriteTimer); ++i) Tick(SetDlg::kWriteTimer);
    ASSERT_FALSE(window->IsTimerRunning(SetDlg::kWriteTimer));
  }

  bool StatusEndsWith(const std::string& end) const {
    const std::string& s = window->statusText();
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  }

  // A mouse click on control `id` of the shown window, as a user gives it.
  void Press(int id) {
    QDialog* shown = dlg::Window(*window);
    ASSERT_NE(shown, nullptr);
    if (!shown->isVisible()) shown->show();
    QWidget* control = dlg::ControlWidget(*window, id);
    ASSERT_NE(control, nullptr) << id;
    QTest::mouseClick(control, Qt::LeftButton);
  }

  std::string Field(int id) const { return window->GetDlgItemText(id); }
  void Type(int id, const std::string& text) { window->SetDlgItemText(id, text); }

  // Frames written since the last call.
  std::vector<Frame> TakeWritten() {
    std::vector<Frame> w = line.written();
    line.ClearWritten();
    return w;
  }

  bool GuardedButtonsEnabled() const {
    for (int id : SetDlg::kGuardedButtons) {
      if (!window->IsControlEnabled(id)) return false;
    }
    return true;
  }
  bool GuardedButtonsDisabled() const {
    for (int id : SetDlg::kGuardedButtons) {
      if (window->IsControlEnabled(id)) return false;
    }
    return true;
  }

  sim::FakeClock clock;
  sim::Device device;
  sim::SimLine line;
  SharedState shared;
  UnlockSetting unlock = ParseUnlockSetting(std::to_string(kUnlock));
  std::unique_ptr<SetDlg> window;
  std::vector<std::string> boxes;
  std::vector<std::string> details;  // each box's detail line
  std::function<void(const std::string&)> onBox;
  // Yes/no questions asked, and the answer the "user" gives.
  std::vector<std::string> questions;
  int questionAnswer = dlg::IDNO;
  dlg::MessageBoxHandler previousHandler;
};

// The module with its parameter protection running, so guarded writes land.
class UnlockedSettingsFixture : public SettingsFixture {
 protected:
  UnlockedSettingsFixture() : SettingsFixture(ModuleConfig(600)) {}
};

}  // namespace vx340::test
