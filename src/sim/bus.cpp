#include "sim/bus.h"

#include <algorithm>

namespace vx340::sim {

Bus::Bus(const std::vector<DeviceConfig>& modules, BusTiming timing) : timing_(timing) {
  stations_.reserve(modules.size());
  for (const DeviceConfig& config : modules) {
    auto device = std::make_unique<Device>(config);
    const CharFormat rx{device->baud(), device->parityIndex(), device->stopBits()};
    stations_.push_back(
        Station{std::move(device), RequestFramer(rx.baud, rx.parityIndex, rx.stopBits), rx, std::nullopt});
  }
}

void Bus::Hear(const uint8_t* bytes, size_t n, const LineFormat& line, uint64_t nowNs) {
  for (Station& s : stations_) {
    if (Hears(line, s.rx)) {
      s.framer.Feed(bytes, n, nowNs);
    } else {
      s.framer.Feed(ReceiveAcross(bytes, n, line.format, s.rx), nowNs);
    }
  }
  Poll(nowNs);
}

void Bus::Poll(uint64_t nowNs) {
  for (size_t i = 0; i < stations_.size(); ++i) {
    Station& s = stations_[i];
    s.framer.Poll(nowNs);
    // One request at a time: the next waits until this module has answered.
    RequestFramer::Frame frame;
    while (!s.pending && s.framer.Next(frame)) Handle(i, frame, nowNs);
  }
}

void Bus::Handle(size_t i, const RequestFramer::Frame& frame, uint64_t nowNs) {
  Station& s = stations_[i];
  Heard heard;
  heard.module = i;
  heard.address = s.device->address();
  heard.bytes = frame.bytes;
  if (frame.characterError) {
    // A real module's UART flags the characters; the frame is dropped unseen.
    heard.noise = true;
    if (heard_) heard_(heard);
    return;
  }
  heard.addressed = !frame.bytes.empty() && (frame.bytes[0] == heard.address || frame.bytes[0] == 0);
  std::vector<uint8_t> answer = s.device->Handle(frame.bytes, nowNs / 1000000u);
  heard.answered = !answer.empty();
  heard.fault = s.device->lastFault();
  if (heard_) heard_(heard);
  if (answer.empty()) {
    Follow(i);  // a broadcast CommWord holds at once: there is no echo to wait for
    return;
  }
  // Not before 3.5 characters after the request has left the wire.
  uint64_t due = nowNs;
  if (!timing_.instant) due = std::max(due, frame.wireEndNs + s.framer.charNs() * 7 / 2);
  due += timing_.extraTurnaroundNs;
  s.pending = Pending{Answer{i, heard.address, std::move(answer), s.rx, heard.fault}, due, frame.wireEndNs, false};
}

void Bus::Follow(size_t i) {
  Station& s = stations_[i];
  const CharFormat now{s.device->baud(), s.device->parityIndex(), s.device->stopBits()};
  if (now == s.rx) return;
  s.rx = now;
  s.framer.SetLine(now.baud, now.parityIndex, now.stopBits);
  newSettings_ = now;
}

uint64_t Bus::StartOf(const Pending& p) const { return std::max(p.dueNs, lineFreeNs_); }

std::optional<size_t> Bus::NextTurn() const {
  std::optional<size_t> best;
  for (size_t i = 0; i < stations_.size(); ++i) {
    const auto& p = stations_[i].pending;
    if (!p) continue;
    if (p->sending) return std::nullopt;  // the line is taken
    if (!best) {
      best = i;
      continue;
    }
    // The earliest start; of those that may start at once, the earliest request.
    const Pending& b = *stations_[*best].pending;
    if (StartOf(*p) < StartOf(b) || (StartOf(*p) == StartOf(b) && p->requestEndNs < b.requestEndNs)) best = i;
  }
  return best;
}

std::optional<uint64_t> Bus::NextWakeNs() const {
  std::optional<uint64_t> wake;
  const auto earliest = [&](uint64_t t) { wake = wake ? std::min(*wake, t) : t; };
  for (const Station& s : stations_) {
    if (const auto silence = s.framer.SilenceDeadline()) earliest(*silence);
    if (!s.pending && s.framer.hasComplete()) earliest(0);  // a request waited for its module's answer
  }
  if (const auto turn = NextTurn()) earliest(StartOf(*stations_[*turn].pending));
  return wake;
}

std::optional<Bus::Answer> Bus::TakeDue(uint64_t nowNs) {
  const auto turn = NextTurn();
  if (!turn) return std::nullopt;
  Pending& p = *stations_[*turn].pending;
  if (StartOf(p) > nowNs) return std::nullopt;
  p.sending = true;
  return p.answer;
}

void Bus::Transmitted(const Answer& answer, uint64_t endNs) {
  Station& s = stations_[answer.module];
  s.pending.reset();
  lineFreeNs_ = endNs;
  if (!timing_.instant) lineFreeNs_ += CharTimeNs(answer.format.baud, answer.format.parityIndex, answer.format.stopBits) * 7 / 2;
  // New communication parameters hold from the end of the echo on.
  Follow(answer.module);
}

std::optional<CharFormat> Bus::TakeNewSettings() {
  std::optional<CharFormat> taken = newSettings_;
  newSettings_.reset();
  return taken;
}

}  // namespace vx340::sim
