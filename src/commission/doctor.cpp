#include "commission/doctor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "link/frame.h"
#include "link/transaction.h"
#include "module/names.h"
#include "module/registers.h"

namespace vx340::commission {
namespace {

// One byte and when it reached the program.
struct Byte {
  uint8_t value;
  uint64_t atUs;
};

std::vector<Byte> Flatten(const DoctorExchange& e) {
  std::vector<Byte> bytes;
  for (const TimedBytes& t : e.arrivals) {
    for (uint8_t b : t.bytes) bytes.push_back(Byte{b, t.atUs});
  }
  return bytes;
}

size_t ReadAnswerLength(const std::vector<uint8_t>& request) {
  const size_t count = request.size() >= 6 ? (static_cast<size_t>(request[4]) << 8 | request[5]) : 0;
  return 5 + 2 * count;
}

// Where the echo ends: the request's length when its bytes came back first,
// 0 when not. `partial`: all that came is a beginning of the request.
size_t EchoLength(const std::vector<Byte>& bytes, const std::vector<uint8_t>& request, bool& partial) {
  partial = false;
  const size_t n = std::min(bytes.size(), request.size());
  if (n == 0) return 0;
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i].value != request[i]) return 0;
  }
  if (n == request.size()) return n;
  // A beginning of the request, and nothing else (yet): an answer never
  // starts with the request's address, function and a zero byte count.
  partial = n >= 3;
  return partial ? n : 0;
}

std::vector<uint8_t> Values(const std::vector<Byte>& bytes, size_t from, size_t to) {
  std::vector<uint8_t> v;
  for (size_t i = from; i < to; ++i) v.push_back(bytes[i].value);
  return v;
}

// The frame at `at` when it is a sound read answer or exception from any
// address: its length, else 0.
size_t SoundFrameAt(const std::vector<uint8_t>& v, size_t at) {
  if (v.size() - at < 5) return 0;
  const uint8_t* f = v.data() + at;
  if (f[1] == (kFunctionReadHolding | 0x80)) return FrameCrcMatches(f, 3) ? 5 : 0;
  if (f[1] != kFunctionReadHolding) return 0;
  const size_t length = 5 + static_cast<size_t>(f[2]);
  if (v.size() - at < length) return 0;
  return FrameCrcMatches(f, length - 2) ? length : 0;
}

double Ms(uint64_t us) { return std::round(static_cast<double>(us) / 100.0) / 10.0; }

std::string Fixed(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

std::string Setting(const LineSetting& line) {
  return std::to_string(line.baud) + " baud, parity " + ParityWord(line.parityIndex);
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rounded up to a multiple of `step`.
int RoundUp(double v, int step) { return static_cast<int>(std::ceil(v / step)) * step; }

}  // namespace

uint32_t PieceGapUs(const LineSetting& line) {
  const uint32_t frameGap = CharacterTimeUs(line.baud, line.parityIndex) * 7 / 2;
  return std::max<uint32_t>(frameGap, 5000);
}

uint64_t RequestEndUs(const DoctorExchange& e) {
  const uint64_t wire = uint64_t{CharacterTimeUs(e.line.baud, e.line.parityIndex)} * e.request.size();
  return std::max(e.writeEndUs, e.writeBeginUs + wire);
}

ExchangeAnalysis AnalyseExchange(const DoctorExchange& e) {
  ExchangeAnalysis a;
  const std::vector<Byte> bytes = Flatten(e);
  const size_t echoEnd = EchoLength(bytes, e.request, a.echoPartial);
  a.echo = echoEnd == e.request.size() && echoEnd > 0;
  if (echoEnd > 0) {
    a.echoDelayMs = Ms(bytes[0].atUs >= e.writeBeginUs ? bytes[0].atUs - e.writeBeginUs : 0);
  }
  a.answerBytes = bytes.size() - echoEnd;
  if (a.answerBytes == 0 || a.echoPartial) {
    a.answerBytes = 0;
    return a;
  }
  const uint64_t firstUs = bytes[echoEnd].atUs;
  const uint64_t endUs = RequestEndUs(e);
  a.turnaroundMs = Ms(firstUs > endUs ? firstUs - endUs : 0);

  const std::vector<uint8_t> rest = Values(bytes, echoEnd, bytes.size());
  const uint8_t address = e.request.empty() ? 0 : e.request[0];
  const size_t expected = ReadAnswerLength(e.request);
  // The frame: our answer wherever it begins (noise may come first), else the
  // first sound frame, else what our address's bytes amount to.
  size_t frameAt = 0, frameLength = 0;
  for (size_t at = 0; at < rest.size() && frameLength == 0; ++at) {
    if (rest[at] != address) continue;
    if (rest.size() - at >= expected) {
      const AnswerCheck check = CheckAnswer(e.request.data(), e.request.size(), rest.data() + at, expected);
      if (check.accepted()) a.kind = AnswerKind::Valid, frameAt = at, frameLength = expected;
    }
    if (frameLength == 0 && rest.size() - at >= 5 && rest[at + 1] == (kFunctionReadHolding | 0x80) &&
        FrameCrcMatches(rest.data() + at, 3)) {
      a.kind = AnswerKind::Exception, frameAt = at, frameLength = 5;
    }
  }
  if (frameLength == 0 && rest.size() >= 2 && rest[0] == address && rest[1] == kFunctionReadHolding) {
    const size_t claimed = rest.size() >= 3 ? 5 + static_cast<size_t>(rest[2]) : expected;
    if (rest.size() >= claimed) {
      a.kind = AnswerKind::BadCrc, frameLength = claimed;
    } else {
      a.kind = AnswerKind::CutOff, frameLength = rest.size();
    }
  }
  if (frameLength == 0) {
    for (size_t at = 0; at < rest.size() && frameLength == 0; ++at) {
      if (const size_t length = SoundFrameAt(rest, at); length > 0 && rest[at] != address) {
        a.kind = AnswerKind::OtherAddress, frameAt = at, frameLength = length;
      }
    }
  }
  if (frameLength == 0) {
    a.kind = AnswerKind::Noise;
    a.noiseBytes = rest.size();
    return a;
  }
  a.noiseBytes = rest.size() - frameLength;
  // The pieces of the frame, by the pauses between arrivals.
  const uint32_t gapUs = PieceGapUs(e.line);
  a.pieces = 1;
  uint64_t largest = 0;
  for (size_t i = echoEnd + frameAt + 1; i < echoEnd + frameAt + frameLength; ++i) {
    const uint64_t gap = bytes[i].atUs - bytes[i - 1].atUs;
    if (gap > gapUs) {
      ++a.pieces;
      largest = std::max(largest, gap);
    }
  }
  a.largestGapMs = Ms(largest);
  return a;
}

bool ExchangeSettled(const DoctorExchange& e, uint64_t nowUs, const ProbeWait& wait) {
  const ExchangeAnalysis a = AnalyseExchange(e);
  if (a.complete()) return true;
  if (a.answerBytes > 0) {
    const uint64_t lastUs = e.arrivals.back().atUs;
    return nowUs >= lastUs + uint64_t(wait.silenceMs) * 1000;
  }
  const uint64_t wire =
      uint64_t{CharacterTimeUs(e.line.baud, e.line.parityIndex)} * (e.request.size() + ReadAnswerLength(e.request));
  return nowUs >= e.writeEndUs + wire + uint64_t(wait.answerMs) * 1000;
}

std::vector<uint8_t> HomeProbe(unsigned address, size_t index) {
  const ReadBlock block = index % 2 == 0 ? block::kSettingsHeader : block::kMonitorStatus;
  RequestFrame frame;
  BuildReadRequest(frame, address, block.start, block.count);
  return {frame.bytes.begin(), frame.bytes.end()};
}

std::vector<uint8_t> OtherSettingProbe(unsigned address) {
  RequestFrame frame;
  BuildReadRequest(frame, address, kProbeRegister, 1);
  return {frame.bytes.begin(), frame.bytes.end()};
}

std::vector<LineSetting> OtherSettings(const LineSetting& home) {
  std::vector<LineSetting> lines = LineSettings(ScanBaudOrder(), ScanParityOrder());
  std::erase(lines, home);
  return lines;
}

bool NeedsOtherSettings(const std::vector<DoctorExchange>& homeExchanges) {
  return std::none_of(homeExchanges.begin(), homeExchanges.end(),
                      [](const DoctorExchange& e) { return AnalyseExchange(e).complete(); });
}

DoctorReport Diagnose(const DoctorInput& in) {
  DoctorReport report;
  report.probes = in.homeExchanges.size();
  std::vector<ExchangeAnalysis> home;
  for (const DoctorExchange& e : in.homeExchanges) home.push_back(AnalyseExchange(e));

  size_t echoes = 0, withBytes = 0, badCrc = 0, cutOff = 0, noiseBytes = 0, otherAddress = 0;
  size_t framed = 0, inPieces = 0, mostPieces = 0;  // framed: answers whose extent is known
  double largestGap = 0, maxEchoDelay = 0;
  std::vector<double> turnarounds;
  for (const ExchangeAnalysis& a : home) {
    if (a.echo || a.echoPartial) ++echoes, maxEchoDelay = std::max(maxEchoDelay, a.echoDelayMs);
    if (a.answerBytes > 0) ++withBytes;
    if (a.complete()) {
      ++report.answered;
      turnarounds.push_back(a.turnaroundMs);
    }
    if (a.kind == AnswerKind::BadCrc) ++badCrc;
    if (a.kind == AnswerKind::CutOff) ++cutOff;
    if (a.kind == AnswerKind::OtherAddress) ++otherAddress;
    noiseBytes += a.noiseBytes;
    if (a.pieces > 0) ++framed;
    if (a.pieces > 1) {
      ++inPieces;
      mostPieces = std::max(mostPieces, a.pieces);
      largestGap = std::max(largestGap, a.largestGapMs);
    }
  }
  const std::string probes = Plural(report.probes, "probe", "probes");
  if (!turnarounds.empty()) report.turnaroundMs = Median(turnarounds);
  const bool highTimer = in.latencyTimerMs && *in.latencyTimerMs >= kHighLatencyTimerMs;

  // Which setting answered elsewhere, if any.
  std::optional<LineSetting> elsewhere;
  for (const DoctorExchange& e : in.otherExchanges) {
    if (AnalyseExchange(e).complete()) {
      elsewhere = e.line;
      break;
    }
  }

  if (echoes > 0) {
    DoctorFinding f{"echo", "", "", {}, std::nullopt};
    f.text = "the request's own bytes came back in " + std::to_string(echoes) + " of " + probes +
             ", " + Fixed(maxEchoDelay) + " ms after the write began";
    f.advice =
        "the adapter hears its own transmission (a 2-wire RS-485 adapter without echo suppression): switch its "
        "echo off (a jumper or setting of the adapter, often named RE or echo), or have the client drop it "
        "(--echo)";
    f.figures = {{"probes_with_echo", double(echoes)}, {"probes", double(report.probes)},
                 {"echo_delay_ms", maxEchoDelay}};
    report.findings.push_back(f);
  }
  if (inPieces > 0) {
    DoctorFinding f{"pieces", "", "", {}, std::nullopt};
    const double frameGapMs = CharacterTimeUs(in.home.baud, in.home.parityIndex) * 3.5 / 1000.0;
    f.text = std::to_string(inPieces) + " of " + Plural(framed, "answer", "answers") +
             " came in up to " + std::to_string(mostPieces) + " pieces, the largest gap " + Fixed(largestGap) +
             " ms (a frame ends after " + Fixed(frameGapMs) + " ms of silence at " + Setting(in.home) + ")";
    if (in.network) {
      f.advice =
          "the device server splits answers: the client joins them by their length; for other masters set the "
          "server's packing (a character time-out or frame delimiter of " +
          std::to_string(RoundUp(std::max(largestGap + 10, 20.0), 10)) + " ms or more)";
    } else if (highTimer) {
      f.advice = "the adapter holds bytes for its latency timer of " + std::to_string(*in.latencyTimerMs) +
                 " ms: lower it to 1 ms (see latency-timer)";
    } else {
      f.advice =
          "the adapter or the module pauses inside answers: the client joins them by their length, but masters "
          "that end a frame at 3.5 characters of silence cut them; check the adapter's buffering or driver "
          "settings";
    }
    f.figures = {{"largest_gap_ms", largestGap}, {"answers_in_pieces", double(inPieces)},
                 {"answers", double(framed)}, {"most_pieces", double(mostPieces)}};
    report.findings.push_back(f);
  }
  if (highTimer) {
    DoctorFinding f{"latency-timer", "", "", {}, std::nullopt};
    f.text = std::to_string(*in.latencyTimerMs) + " ms (" + in.latencyTimerPath +
             "): the USB adapter holds received bytes that long before passing them on";
    f.advice = "set it to 1 ms: echo 1 | sudo tee " + in.latencyTimerPath +
               " (until the adapter is plugged in again; a udev rule with ATTR{latency_timer}=\"1\" keeps it)";
    f.figures = {{"latency_timer_ms", double(*in.latencyTimerMs)}};
    report.findings.push_back(f);
  }
  if (!turnarounds.empty() && Median(turnarounds) >= kSlowTurnaroundMs) {
    DoctorFinding f{"slow-turnaround", "", "", {}, std::nullopt};
    const double median = Median(turnarounds);
    const double longest = *std::max_element(turnarounds.begin(), turnarounds.end());
    f.text = "the module answers " + Fixed(median) + " ms after the request's end (longest " +
             Fixed(longest) + " ms)" + (in.network ? ", the network's round trip included" : "");
    const int allowance = RoundUp(longest + 50, 10);
    f.advice = "scan allows " + std::to_string(kDefaultScanTurnaroundMs) +
               " ms per probe and would miss it: vx340ctl scan --turnaround-ms " + std::to_string(allowance);
    if (longest + 50 > kClientTurnaroundMs) {
      f.advice += "; the other commands allow " + std::to_string(kClientTurnaroundMs) +
                  " ms: add --timeout-ms " + std::to_string(RoundUp(longest + 150, 100));
    }
    f.figures = {{"turnaround_ms", median}, {"max_turnaround_ms", longest}};
    report.findings.push_back(f);
  }
  if (elsewhere) {
    DoctorFinding f{"other-settings", "", "", {}, elsewhere};
    f.text = "no answer at " + Setting(in.home) + ", but the module at address " +
             std::to_string(in.address) + " answers at " + Setting(*elsewhere);
    f.advice = "use --baud " + std::to_string(elsewhere->baud) + " --parity " + ParityWord(elsewhere->parityIndex) +
               ", or move the module with set-comm at those settings";
    f.figures = {{"baud", double(elsewhere->baud)}};
    report.findings.push_back(f);
  }
  const size_t garbled = static_cast<size_t>(std::count_if(home.begin(), home.end(), [](const ExchangeAnalysis& a) {
    return a.kind == AnswerKind::BadCrc || a.kind == AnswerKind::CutOff || a.kind == AnswerKind::Noise ||
           a.noiseBytes > 0;
  }));
  if (garbled > 0) {
    DoctorFinding f{"garbled", "", "", {}, std::nullopt};
    f.text = std::to_string(garbled) + " of " + probes + " garbled (" +
             Plural(badCrc, "bad CRC", "bad CRCs") + ", " + Plural(cutOff, "answer cut off", "answers cut off") +
             ", " + Plural(noiseBytes, "byte", "bytes") + " that form no frame)";
    if (elsewhere) {
      f.advice = "the line's setting differs from the module's (see other-settings)";
    } else {
      f.advice =
          "check the wiring: a twisted pair for A and B, the common ground, 120 ohm termination at both ends of "
          "the bus only, no stubs, away from power cables; and that no second master or module shares the "
          "address";
    }
    f.figures = {{"garbled_answers", double(garbled)}, {"bad_crc", double(badCrc)},
                 {"cut_off", double(cutOff)}, {"noise_bytes", double(noiseBytes)}, {"probes", double(report.probes)}};
    report.findings.push_back(f);
  }
  if (report.answered == 0 && withBytes == 0 && !elsewhere) {
    DoctorFinding f{"silent", "", "", {}, std::nullopt};
    const size_t settings = 1 + (in.otherSettingsTried ? in.otherExchanges.size() : 0);
    f.text = "no answer from address " + std::to_string(in.address) + " to " + probes + " at " +
             Setting(in.home);
    if (in.otherSettingsTried) {
      f.text += ", nor at " + Plural(settings - 1, "other setting", "other settings");
    } else if (!in.otherSettingsSkipped.empty()) {
      f.text += " (" + in.otherSettingsSkipped + ")";
    }
    f.advice = std::string(echoes > 0 ? "the echo shows the request reaches the line; " : "") +
               "check the module's power, the A/B wires (swapped?), the port (vx340ctl ports) and the address " +
               (in.otherSettingsSkipped.empty() ? "(vx340ctl scan --baud all --parity all)"
                                                : "(vx340ctl scan), and the device server's rate and parity");
    f.figures = {{"probes", double(report.probes)}, {"settings_tried", double(settings)}};
    report.findings.push_back(f);
  }
  if (otherAddress > 0 && report.answered == 0 && !elsewhere && garbled == 0) {
    // Sound frames, but from another address: not silence, not garbling.
    DoctorFinding f{"silent", "", "", {}, std::nullopt};
    f.text = "no answer from address " + std::to_string(in.address) + ", but " +
             Plural(otherAddress, "answer", "answers") + " from another address";
    f.advice = "another module answers here: find the addresses with vx340ctl scan";
    f.figures = {{"probes", double(report.probes)}, {"other_address", double(otherAddress)}};
    report.findings.push_back(f);
  }
  return report;
}

std::string LatencyTimerPath(const std::string& sysRoot, const std::string& device) {
  if (device.empty()) return {};
  std::error_code ec;
  std::filesystem::path path = std::filesystem::canonical(device, ec);
  if (ec) path = device;
  const std::string name = path.filename().string();
  if (name.rfind("tty", 0) != 0) return {};
  return sysRoot + "/bus/usb-serial/devices/" + name + "/latency_timer";
}

std::optional<int> ReadLatencyTimer(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path);
  int ms = -1;
  if (!(in >> ms) || ms < 0) return std::nullopt;
  return ms;
}

}  // namespace vx340::commission
