#pragma once
#include <string>

#include "sim/device.h"

namespace vx340::sim {

// One module of the simulated bus.
struct ModuleSetup {
  DeviceConfig config;
  FaultPlan faults;
};

// Whether a model name fits the module's registers: at most 14 bytes in
// GBK, every character one GBK has. Returns an empty string or what is wrong.
std::string CheckModelName(const std::string& name);

// Reads a module description, comma-separated KEY=VALUE pairs:
//   address=N (1 to 247), baud=RATE, parity=none|odd|even, name=TEXT,
//   countdown=S, seed=N, fault=F (repeatable; the answer faults of
//   ParseFault: silent, drop:N, badcrc:N, wrong-address:N, exception:CODE,
//   garbage:N)
// on top of `setup`, which holds the values of keys left out. Returns an
// empty string, or what is wrong with the text (and `setup` is unchanged).
std::string ParseModuleSetup(const std::string& text, ModuleSetup& setup);

}  // namespace vx340::sim
