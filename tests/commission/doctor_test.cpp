/*
 * Feeds hand-scripted byte arrivals to the line diagnosis and checks which findings come out, so
 * no port, module or real waiting is involved. In the table cases a script turns each probe
 * request into timed pieces, Probes and Elsewhere wrap those as exchanges with microsecond
 * timestamps, and Diagnose turns the collected exchanges into a report whose finding ids, figures
 * and advice are compared. Separate tests drive ExchangeSettled with explicit clock values, check
 * the probe requests and list of other settings, and look up a latency timer in a temporary
 * directory tree.
 */
#include "commission/doctor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

#include "../link/case_name.h"
#include "../support/modbus_frames.h"
#include "link/transaction.h"

namespace vx340::commission {
namespace {

using testing::Bytes;

// Every home probe is scripted at this setting, and the expected wire times are computed from it.
// OtherSettings(kHome) leaves it out, which is why the silent case counts 27 settings: 26 others
// plus this one.
constexpr LineSetting kHome{9600, 0};

// A line scripted in time: what came back for one probe, each piece with its
// arrival in ms after the write began.
struct Piece {
  // Zero is the start of the write, not the end of the request on the wire, so a script has to add
  // WireMs(request size) itself when it means a turnaround.
  double atMs;
  Bytes bytes;
};
using Script = std::function<std::vector<Piece>(const Bytes& request, size_t index)>;

// The module's answer to a read request, registers counting up.
Bytes AnswerTo(const Bytes& request) {
  // Bytes 4 and 5 of a Modbus read request hold the register count, high byte first. A request for
  // 16 registers gives a 37-byte answer: address, function, byte count, 32 data bytes and two CRC
  // bytes.
  std::vector<uint16_t> regs(static_cast<size_t>(request[4] << 8 | request[5]));
  for (size_t i = 0; i < regs.size(); ++i) regs[i] = static_cast<uint16_t>(i + 1);
  return testing::ReadAnswer(request[0], regs);
}

// The setting is a parameter because a character lasts longer at a lower rate; Elsewhere passes
// the setting being probed, while the other callers use the home one.
double WireMs(size_t bytes, const LineSetting& line = kHome) {
  return CharacterTimeUs(line.baud, line.parityIndex) * static_cast<double>(bytes) / 1000.0;
}

// The answer after `turnaroundMs` past the request's end on the wire, in
// pieces of `pieceBytes` `gapMs` apart (0: whole).
std::vector<Piece> Answer(const Bytes& request, double turnaroundMs, size_t pieceBytes = 0, double gapMs = 0) {
  const Bytes answer = AnswerTo(request);
  double at = WireMs(request.size()) + turnaroundMs;
  if (pieceBytes == 0) return {{at, answer}};
  std::vector<Piece> pieces;
  // The last piece takes whatever is left: 37 bytes in pieces of 16 become 16, 16 and 5, the
  // second and third arriving one and two gaps after the first. The min keeps the end iterator
  // inside the answer.
  for (size_t i = 0; i < answer.size(); i += pieceBytes) {
    pieces.push_back({at, Bytes(answer.begin() + static_cast<long>(i),
                                answer.begin() + static_cast<long>(std::min(answer.size(), i + pieceBytes)))});
    at += gapMs;
  }
  return pieces;
}

// Converts relative milliseconds to absolute microseconds: with t0Us at 1000000, a piece at 12 ms
// is stamped 1012000. The second timestamp, 100 us after the first, is the one the silence test
// below counts its deadline from.
DoctorExchange Scripted(const LineSetting& line, const Bytes& request, const std::vector<Piece>& pieces, uint64_t t0Us) {
  DoctorExchange e{line, request, t0Us, t0Us + 100, {}};
  for (const Piece& p : pieces) e.arrivals.push_back({t0Us + static_cast<uint64_t>(p.atMs * 1000), p.bytes});
  return e;
}

// Probe i starts at i + 1 seconds, so the scripted arrivals, all well under a second, never run
// into the next probe. The script also gets the index, which lets a case spoil only some of the
// probes.
std::vector<DoctorExchange> Probes(const Script& script, size_t count = kHomeProbes) {
  std::vector<DoctorExchange> exchanges;
  for (size_t i = 0; i < count; ++i) {
    const Bytes request = HomeProbe(1, i);
    exchanges.push_back(Scripted(kHome, request, script(request, i), 1000000 * (i + 1)));
  }
  return exchanges;
}

// The other settings probed, answering only at `answersAt`.
std::vector<DoctorExchange> Elsewhere(std::optional<LineSetting> answersAt) {
  std::vector<DoctorExchange> exchanges;
  // Starts at 100 s, after the home probes, so time keeps rising across both sets of exchanges.
  uint64_t t = 100000000;
  for (const LineSetting& line : OtherSettings(kHome)) {
    const Bytes request = OtherSettingProbe(1);
    std::vector<Piece> pieces;
    if (answersAt && line == *answersAt) pieces = {{WireMs(8, line) + 10, AnswerTo(request)}};
    exchanges.push_back(Scripted(line, request, pieces, t));
    t += 1000000;
    // The list ends with the setting that answered, so later settings have no exchange at all.
    // With nullopt nothing answers and every other setting appears as a silent exchange.
    if (!pieces.empty()) break;
  }
  return exchanges;
}

// A missing figure records a failure and returns -1 instead of throwing, so the remaining checks
// of the case still run and report.
double Figure(const DoctorFinding& f, const std::string& name) {
  for (const auto& [n, v] : f.figures) {
    if (n == name) return v;
  }
  ADD_FAILURE() << f.id << " has no figure " << name;
  return -1;
}

const DoctorFinding& Find(const DoctorReport& r, const std::string& id) {
  for (const DoctorFinding& f : r.findings) {
    if (f.id == id) return f;
  }
  // Static because the function returns a reference, which has to stay valid after a failed
  // lookup. The caller then reads an empty finding and goes on.
  static const DoctorFinding none;
  ADD_FAILURE() << "no finding " << id;
  return none;
}

// Filled by position, so a case that needs only check still has to write the answered count and an
// empty setUp before it. An empty ids list means that the line must be reported clean.
struct Case {
  std::string what;
  Script script;
  std::vector<std::string> ids;  // the findings, in order
  size_t answered = kHomeProbes;
  std::function<void(DoctorInput&)> setUp = {};
  std::function<void(const DoctorReport&)> check = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the case's description instead of
// the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class DiagnoseTable : public ::testing::TestWithParam<Case> {};

TEST_P(DiagnoseTable, NamesWhatTheLineDoes) {
  const Case& c = GetParam();
  DoctorInput in;
  in.address = 1;
  in.home = kHome;
  in.homeExchanges = Probes(c.script);
  // The sweep is scripted only when the home exchanges call for one, and it starts out silent at
  // every setting. Cases where the module answers elsewhere replace it in setUp.
  if (NeedsOtherSettings(in.homeExchanges)) {
    in.otherSettingsTried = true;
    in.otherExchanges = Elsewhere(std::nullopt);
  }
  // Has to come after the sweep above, or the silent default would overwrite the exchanges that a
  // case puts in.
  if (c.setUp) c.setUp(in);
  const DoctorReport r = Diagnose(in);
  std::vector<std::string> ids;
  for (const DoctorFinding& f : r.findings) {
    ids.push_back(f.id);
    EXPECT_FALSE(f.text.empty()) << f.id;
    EXPECT_FALSE(f.advice.empty()) << f.id;
  }
  // Compares the whole list, so an extra finding or a different order fails as well as a missing
  // one.
  EXPECT_EQ(ids, c.ids);
  EXPECT_EQ(r.answered, c.answered);
  EXPECT_EQ(r.clean(), c.ids.empty());
  if (c.check) c.check(r);
}

// Eleven bytes; the case with noise in every other answer multiplies this size by its three noisy
// probes and expects 33.
const Bytes kNoise = {0xFF, 0x12, 0x00, 0xFE, 0x7A, 0x33, 0x90, 0x01, 0xC4, 0x55, 0x08};

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnoseTable,
    ::testing::Values(
        Case{"clean line: whole answers 12 ms after the request", [](const Bytes& q, size_t) { return Answer(q, 12); },
             {}, kHomeProbes, {}, [](const DoctorReport& r) { EXPECT_NEAR(r.turnaroundMs, 12, 0.2); }},
        Case{"answers byte by byte at the wire's pace are one piece",
             [](const Bytes& q, size_t) { return Answer(q, 12, 1, WireMs(1)); }, {}},
        Case{"pauses of 3 ms stay under the 5 ms floor",
             [](const Bytes& q, size_t) { return Answer(q, 12, 16, 3); }, {}},
        Case{"local echo before each answer",
             [](const Bytes& q, size_t) {
               // The echo arrives just as the request's last byte has left the wire, and the
               // answer 12 ms after that. The expected echo delay is therefore WireMs(8), counted
               // from the start of the write.
               std::vector<Piece> p{{WireMs(8), q}};
               for (Piece& a : Answer(q, 12)) p.push_back(a);
               return p;
             },
             {"echo"}, kHomeProbes, {},
             [](const DoctorReport& r) {
               const DoctorFinding& f = Find(r, "echo");
               EXPECT_EQ(Figure(f, "probes_with_echo"), 6);
               EXPECT_NEAR(Figure(f, "echo_delay_ms"), WireMs(8), 0.1);
               // Measured from the request's end, not from the echo.
               EXPECT_NEAR(r.turnaroundMs, 12, 0.2);
             }},
        Case{"echo of a request that gets no answer",
             [](const Bytes& q, size_t) { return std::vector<Piece>{{1, Bytes(q.begin(), q.begin() + 4)}, {8, Bytes(q.begin() + 4, q.end())}}; },
             {"echo", "silent"}, 0, {},
             [](const DoctorReport& r) {
               // An echo proves that the request got out, so the advice for silence may say so.
               // The case that is silent at every setting has no echo and checks that this wording
               // is absent.
               EXPECT_NE(Find(r, "silent").advice.find("reaches the line"), std::string::npos);
             }},
        Case{"answers in 16-byte pieces 30 ms apart",
             [](const Bytes& q, size_t) { return Answer(q, 12, 16, 30); }, {"pieces"}, kHomeProbes, {},
             [](const DoctorReport& r) {
               const DoctorFinding& f = Find(r, "pieces");
               EXPECT_NEAR(Figure(f, "largest_gap_ms"), 30, 0.1);
               // The probes read 16 or 18 registers. Cut into 16s, 37 bytes give 16, 16, 5 and 41
               // bytes give 16, 16, 9, so three pieces either way.
               EXPECT_EQ(Figure(f, "most_pieces"), 3);  // 37 and 41 bytes
               EXPECT_EQ(Figure(f, "answers_in_pieces"), 6);
             }},
        Case{"pieces behind a latency timer of 16 ms",
             [](const Bytes& q, size_t) { return Answer(q, 12, 15, 16); }, {"pieces", "latency-timer"}, kHomeProbes,
             [](DoctorInput& in) {
               in.latencyTimerMs = 16;
               in.latencyTimerPath = "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer";
             },
             [](const DoctorReport& r) {
               EXPECT_NE(Find(r, "pieces").advice.find("latency timer of 16 ms"), std::string::npos);
               const DoctorFinding& f = Find(r, "latency-timer");
               EXPECT_EQ(Figure(f, "latency_timer_ms"), 16);
               EXPECT_NE(f.advice.find("echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer"),
                         std::string::npos);
             }},
        Case{"latency timer of 1 ms is fine", [](const Bytes& q, size_t) { return Answer(q, 12); }, {}, kHomeProbes,
             [](DoctorInput& in) { in.latencyTimerMs = 1; }},
        Case{"a device server's pieces", [](const Bytes& q, size_t) { return Answer(q, 12, 20, 25); }, {"pieces"},
             kHomeProbes, [](DoctorInput& in) { in.network = true; },
             [](const DoctorReport& r) { EXPECT_NE(Find(r, "pieces").advice.find("device server"), std::string::npos); }},
        Case{"turnaround of 200 ms", [](const Bytes& q, size_t) { return Answer(q, 200); }, {"slow-turnaround"},
             kHomeProbes, {},
             [](const DoctorReport& r) {
               const DoctorFinding& f = Find(r, "slow-turnaround");
               EXPECT_NEAR(Figure(f, "turnaround_ms"), 200, 0.2);
               EXPECT_NE(f.advice.find("--turnaround-ms 250"), std::string::npos);
               // Within what the other commands allow.
               EXPECT_EQ(f.advice.find("--timeout-ms"), std::string::npos);
             }},
        Case{"turnaround of 400 ms needs a longer wait everywhere",
             [](const Bytes& q, size_t) { return Answer(q, 400); }, {"slow-turnaround"}, kHomeProbes, {},
             [](const DoctorReport& r) {
               EXPECT_NE(Find(r, "slow-turnaround").advice.find("--timeout-ms 600"), std::string::npos);
             }},
        Case{"one slow answer among quick ones is no slow module",
             [](const Bytes& q, size_t i) { return Answer(q, i == 2 ? 250 : 12); }, {}},
        Case{"silent at every setting", [](const Bytes&, size_t) { return std::vector<Piece>{}; }, {"silent"}, 0, {},
             [](const DoctorReport& r) {
               // The home setting plus the 26 others.
               EXPECT_EQ(Figure(Find(r, "silent"), "settings_tried"), 27);
               EXPECT_EQ(Find(r, "silent").advice.find("reaches the line"), std::string::npos);
             }},
        Case{"the module answers at 19200 odd", [](const Bytes&, size_t) { return std::vector<Piece>{}; },
             {"other-settings"}, 0,
             [](DoctorInput& in) { in.otherExchanges = Elsewhere(LineSetting{19200, 1}); },
             [](const DoctorReport& r) {
               const DoctorFinding& f = Find(r, "other-settings");
               ASSERT_TRUE(f.answeredAt);
               EXPECT_EQ(*f.answeredAt, (LineSetting{19200, 1}));
               EXPECT_NE(f.advice.find("--baud 19200 --parity odd"), std::string::npos);
             }},
        Case{"noise at the given rate, answers at another",
             [](const Bytes&, size_t) { return std::vector<Piece>{{20, kNoise}}; }, {"other-settings", "garbled"}, 0,
             [](DoctorInput& in) { in.otherExchanges = Elsewhere(LineSetting{19200, 0}); },
             [](const DoctorReport& r) {
               EXPECT_NE(Find(r, "garbled").advice.find("other-settings"), std::string::npos);
             }},
        Case{"a remote line that cannot change its rate", [](const Bytes&, size_t) { return std::vector<Piece>{}; },
             {"silent"}, 0,
             [](DoctorInput& in) {
               // Undoes the sweep that the test body added for a silent line. Only the home
               // setting then counts as tried, and the reason for skipping the rest has to show up
               // in the finding's text.
               in.otherSettingsTried = false;
               in.otherExchanges.clear();
               in.otherSettingsSkipped = "a tcp:// line cannot change the remote line's rate or parity";
             },
             [](const DoctorReport& r) {
               const DoctorFinding& f = Find(r, "silent");
               EXPECT_EQ(Figure(f, "settings_tried"), 1);
               EXPECT_NE(f.text.find("tcp://"), std::string::npos);
               // Its scan cannot try other settings either.
               EXPECT_EQ(f.advice.find("--baud all"), std::string::npos);
             }},
        Case{"every answer with a bad CRC",
             [](const Bytes& q, size_t) {
               std::vector<Piece> p = Answer(q, 12);
               // Changing the last byte damages only the CRC. Length and header stay right, so the
               // answer must count as bad_crc and not as cut off or noise.
               p[0].bytes.back() ^= 0x5A;
               return p;
             },
             {"garbled"}, 0, {},
             [](const DoctorReport& r) {
               const DoctorFinding& f = Find(r, "garbled");
               EXPECT_EQ(Figure(f, "bad_crc"), 6);
               EXPECT_EQ(Figure(f, "garbled_answers"), 6);
             }},
        Case{"every other answer is noise",
             [](const Bytes& q, size_t i) { return i % 2 ? std::vector<Piece>{{15, kNoise}} : Answer(q, 12); },
             {"garbled"}, 3, {},
             [](const DoctorReport& r) {
               const DoctorFinding& f = Find(r, "garbled");
               EXPECT_EQ(Figure(f, "noise_bytes"), 3 * kNoise.size());
               EXPECT_EQ(Figure(f, "garbled_answers"), 3);
             }},
        Case{"noise in front of a good answer",
             [](const Bytes& q, size_t) {
               std::vector<Piece> p = Answer(q, 12);
               // Two stray bytes on each of six probes make 12. The good frame behind them must
               // still be found, so all probes count as answered although the line is reported
               // garbled.
               p[0].bytes.insert(p[0].bytes.begin(), {0xFF, 0x00});
               return p;
             },
             {"garbled"}, kHomeProbes, {},
             [](const DoctorReport& r) { EXPECT_EQ(Figure(Find(r, "garbled"), "noise_bytes"), 12); }},
        Case{"answers cut off halfway",
             [](const Bytes& q, size_t) {
               std::vector<Piece> p = Answer(q, 12);
               // Leaves 18 of 37 or 20 of 41 bytes: the header is intact but the promised byte
               // count is never reached.
               p[0].bytes.resize(p[0].bytes.size() / 2);
               return p;
             },
             {"garbled"}, 0, {}, [](const DoctorReport& r) { EXPECT_EQ(Figure(Find(r, "garbled"), "cut_off"), 6); }},
        Case{"an exception answer is an answer",
             [](const Bytes& q, size_t) {
               // 0x83 is function 3 with the high bit set, the Modbus mark of an exception,
               // followed by the exception code. The module has spoken, so the probe is answered
               // and the line stays clean.
               return std::vector<Piece>{{WireMs(8) + 10, testing::WithCrc({q[0], 0x83, 0x02})}};
             },
             {}, kHomeProbes},
        Case{"another address answers", [](const Bytes& q, size_t) {
               Bytes other = q;
               // The frame is complete and its CRC is right, but it comes from address 2 while the
               // probe asked address 1. It must count neither as an answer nor as garbling, only
               // in other_address.
               other[0] = 2;
               return std::vector<Piece>{{20, AnswerTo(other)}};
             },
             {"silent"}, 0, {},
             [](const DoctorReport& r) { EXPECT_EQ(Figure(Find(r, "silent"), "other_address"), 6); }}),
    vx340::test::CaseName());

TEST(DoctorExchange, EchoDoesNotEndTheWaitForASlowAnswer) {
  const Bytes q = HomeProbe(1, 0);
  // The first value is the wait in ms for an answer to begin, the second the silence that ends one
  // already begun. At 400 ms the echo is long past the 150 ms silence, so taking it for the start
  // of an answer would settle the exchange too early.
  const ProbeWait wait{1000, 150};
  DoctorExchange e = Scripted(kHome, q, {{9, q}}, 0);
  // 400 ms after the echo: still waiting for the answer.
  EXPECT_FALSE(ExchangeSettled(e, 400000, wait));
  e.arrivals.push_back({500000, AnswerTo(q)});
  // A complete answer settles the exchange at once, without the 150 ms of silence.
  EXPECT_TRUE(ExchangeSettled(e, 500000, wait));
  EXPECT_NEAR(AnalyseExchange(e).turnaroundMs, 500 - WireMs(8), 0.1);
}

TEST(DoctorExchange, PartOfAnAnswerWaitsForTheRestThenASilence) {
  const Bytes q = HomeProbe(1, 1);
  const Bytes answer = AnswerTo(q);
  const ProbeWait wait{1000, 150};
  DoctorExchange e = Scripted(kHome, q, {{20, Bytes(answer.begin(), answer.begin() + 10)}}, 0);
  // Ten of 41 bytes came at 20 ms, so the silence runs out at 170 ms. It is still open at 160 ms
  // and settled just after 170 ms, far short of the 1000 ms allowed for a first byte.
  EXPECT_FALSE(ExchangeSettled(e, 160000, wait));
  EXPECT_TRUE(ExchangeSettled(e, 170001, wait));
  EXPECT_EQ(AnalyseExchange(e).kind, AnswerKind::CutOff);
}

TEST(DoctorExchange, SilenceEndsAfterTheWireTimeAndTheWait) {
  const Bytes q = HomeProbe(1, 0);  // 16 registers: 37 answer bytes
  const ProbeWait wait{300, 150};
  const DoctorExchange e = Scripted(kHome, q, {}, 0);
  // The limit is the write's end at 100 us, the wire time of 8 request and 37 answer bytes, then
  // the 300 ms wait. The cast drops fractions per character before multiplying, and the two checks
  // sit one microsecond apart, so rounding differently in ExchangeSettled breaks this test.
  const uint64_t due = 100 + static_cast<uint64_t>(CharacterTimeUs(9600, 0)) * (8 + 37) + 300000;
  EXPECT_FALSE(ExchangeSettled(e, due - 1, wait));
  EXPECT_TRUE(ExchangeSettled(e, due, wait));
}

TEST(DoctorProbes, ReadOnlyAndEveryOtherSettingOnce) {
  // Function 3 only reads registers, so probing cannot change a module's settings.
  for (size_t i = 0; i < kHomeProbes; ++i) EXPECT_EQ(HomeProbe(7, i)[1], 3) << i;
  EXPECT_EQ(HomeProbe(7, 0), testing::ReadRequest(7, 0, 16));
  EXPECT_EQ(HomeProbe(7, 1), testing::ReadRequest(7, 31, 18));
  EXPECT_EQ(OtherSettingProbe(7), testing::ReadRequest(7, 0, 1));
  // Uses a home other than kHome to show that the setting left out follows the argument; 9600
  // without parity is then offered first.
  const std::vector<LineSetting> others = OtherSettings(LineSetting{19200, 2});
  EXPECT_EQ(others.size(), 26u);
  EXPECT_EQ(std::count(others.begin(), others.end(), LineSetting{19200, 2}), 0);
  EXPECT_EQ(others.front(), (LineSetting{9600, 0}));
}

TEST(LatencyTimer, FoundThroughTheDevicesLinkAndRead) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time apart, and the remove_all below
  // clears what an earlier run with the same id left behind.
  const fs::path root = fs::temp_directory_path() / ("doctor_test_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "sys/bus/usb-serial/devices/ttyUSB3");
  fs::create_directories(root / "dev/serial/by-id");
  std::ofstream(root / "dev/ttyUSB3").put('\n');
  // The device is named through a by-id link whose own name does not contain ttyUSB3, so the
  // lookup succeeds only if the link is resolved first.
  fs::create_symlink(root / "dev/ttyUSB3", root / "dev/serial/by-id/usb-FTDI-if00-port0");
  std::ofstream(root / "sys/bus/usb-serial/devices/ttyUSB3/latency_timer") << "16\n";
  const std::string sys = (root / "sys").string();

  // The sysfs root is passed in, which keeps the test off the machine's real /sys.
  const std::string path = LatencyTimerPath(sys, (root / "dev/serial/by-id/usb-FTDI-if00-port0").string());
  EXPECT_EQ(path, sys + "/bus/usb-serial/devices/ttyUSB3/latency_timer");
  EXPECT_EQ(ReadLatencyTimer(path), 16);
  // A tty with no such file (an on-board port), a pty, no device.
  EXPECT_EQ(ReadLatencyTimer(LatencyTimerPath(sys, "/dev/ttyS0")), std::nullopt);
  EXPECT_EQ(LatencyTimerPath(sys, "/dev/pts/4"), "");
  EXPECT_EQ(ReadLatencyTimer(LatencyTimerPath(sys, "")), std::nullopt);
  // Reached even when a check above fails, since EXPECT, unlike ASSERT, does not leave the test.
  fs::remove_all(root);
}

}  // namespace
}  // namespace vx340::commission
