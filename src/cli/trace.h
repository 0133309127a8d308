#pragma once
// --trace: every frame the client sends or receives, one decoded line on
// standard error as it happens. The lines are the traffic window's rows, so
// the client and the window say the same thing about the same frame.
#include <cstdint>
#include <ostream>

#include "link/engine.h"
#include "module/traffic_log.h"

namespace vx340::cli {

class TracePrinter : public LinkObserver {
 public:
  // Times are shown from `startMs` on the engine's clock: the command's start.
  TracePrinter(std::ostream& out, uint64_t startMs) : out_(out), startMs_(startMs) {
    log_.onRow = [this](const TrafficRow& row) {
      TrafficRow shown = row;
      shown.timeMs = row.timeMs >= startMs_ ? row.timeMs - startMs_ : 0;
      out_ << TrafficRowText(shown) << "\n" << std::flush;
    };
  }
  // A late answer's row says so itself, with its lateness.
  void OnLinkEvent(const LinkEvent& event) override { log_.OnLinkEvent(event); }

 private:
  std::ostream& out_;
  uint64_t startMs_;
  TrafficLog log_{1};  // only its rows' making is wanted, not its history
};

}  // namespace vx340::cli
