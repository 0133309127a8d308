#pragma once
#include <array>
#include <cstdint>

#include "link/engine.h"
#include "link/line_owner.h"
#include "link/port.h"

namespace vx340 {

// The monitor's copy of the relay rules: entry k-1 is relay k.
struct MonitorRuleTable {
  std::array<uint32_t, 10> ruleWords{};
  std::array<uint32_t, 10> upper{};
  std::array<uint32_t, 10> lower{};
};

// The settings window's copy of the relay rules: entry k-1 is relay k.
struct SettingsRuleTable {
  std::array<uint32_t, 20> ruleWords{};
  std::array<uint32_t, 20> upper{};
  std::array<uint32_t, 20> lower{};
};

// Everything the windows share, owned by the application and handed to
// each: the port, its line owner, the counters, and the rule tables with
// the settings window's selections.
struct SharedState {
  PortState port;
  TrafficCounters counters;
  // Writes the requests and collects the answers; observers attach here.
  LinkEngine engine{port};
  // Every request of every window goes through it, one at a time, a
  // person's command before a poll.
  LineOwner line{engine};

  // Monitor.
  MonitorRuleTable monitorRules;

  // Settings window; survive between openings.
  SettingsRuleTable settingsRules;
  int currentRelay = 0;
  uint16_t commWord = 0;
  uint16_t baudWord = 0;
  int countdownState = 0;
};

}  // namespace vx340
