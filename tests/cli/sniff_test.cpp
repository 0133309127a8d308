// vx340ctl sniff in process on a real pseudo-terminal: the test plays both
// the master and the modules on the pty's other end, writing a recorded
// exchange in bursts cut at odd places, and checks every pair, the summary,
// and that nothing ever comes back out of the port.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/sniff.h"
#include "link/bus_listener.h"
#include "link/crc.h"
#include "link/frame.h"
#include "pty_peer.h"

namespace vx340::cli {
namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;
using std::chrono::milliseconds;

// Appends the checksum low byte first, the order Modbus RTU uses on the wire, unlike register
// values, which go high byte first. The length is narrowed to 16 bits, so the input must stay
// below 65536 bytes.
Bytes WithCrc(Bytes b) {
  const uint16_t crc = Crc16Modbus(b.data(), static_cast<uint16_t>(b.size()));
  b.push_back(static_cast<uint8_t>(crc));
  b.push_back(static_cast<uint8_t>(crc >> 8));
  return b;
}

// Uses the program's own frame builder and copies the bytes out, since the frame is local. Read(1,
// 31, 18) gives 01 03 00 1F 00 12 and two checksum bytes, 8 in all.
Bytes Read(uint8_t address, unsigned start, unsigned count) {
  RequestFrame f;
  BuildReadRequest(f, address, start, count);
  return Bytes(f.bytes.begin(), f.bytes.end());
}

// A module confirms a single-register write by echoing it, so the same bytes serve as both request
// and answer.
Bytes Write(uint8_t address, unsigned reg, unsigned value) {
  RequestFrame f;
  BuildWriteRequest(f, address, reg, value);
  return Bytes(f.bytes.begin(), f.bytes.end());
}

// Registers count upward from `first`, so a test can predict any of them: ReadAnswer(2, 24, 1000)
// ends with 1000 + 23 = 1023. The byte count is 2·count in one byte, so count may not exceed 127.
Bytes ReadAnswer(uint8_t address, unsigned count, unsigned first) {
  Bytes b{address, 3, static_cast<uint8_t>(2 * count)};
  for (unsigned i = 0; i < count; ++i) {
    b.push_back(static_cast<uint8_t>((first + i) >> 8));
    b.push_back(static_cast<uint8_t>(first + i));
  }
  return WithCrc(b);
}

// A final newline yields no extra empty entry, so the last element is the last line printed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A master polling modules 1 and 2, as a window or another program would.
struct Exchange {
  // Fifteen frames end to end with nothing marking their borders. Tests refer to them by position,
  // so a change here also means changing the expected rows and totals.
  Bytes stream;
  Exchange() {
    for (const Bytes& f : {Read(1, 31, 18), ReadAnswer(1, 18, 100),      // status
                           Write(1, 29, 2), Write(1, 29, 2),             // relay 2 on
                           Read(2, 82, 24), ReadAnswer(2, 24, 1000),     // rules of module 2
                           Read(2, 300, 1), WithCrc({2, 0x83, 2}),       // past its map
                           Write(1, 1, 60), Write(1, 1, 60),             // protect 60 s
                           Read(1, 31, 18),                              // no answer...
                           Read(1, 0, 16), ReadAnswer(1, 16, 340),       // ...the next request
                           Write(1, 0, 0x1234), Write(1, 0, 0x1234)}) {  // the unlock value
      stream.insert(stream.end(), f.begin(), f.end());
    }
  }
};

// The real tty line, watched: how it was opened, and whether it was.
class WatchedTty : public ListenLine {
 public:
  // Sets `opened` last, after the access mode has been stored, because the writing thread starts
  // as soon as it sees the flag. A failed open leaves it false.
  OpenResult Open(const std::string& device, uint32_t baud, int parityIndex) override {
    const OpenResult r = tty_.Open(device, baud, parityIndex);
    if (r.ok) {
      // F_GETFL returns status flags along with the access mode; the mask keeps the mode alone.
      accessMode = ::fcntl(tty_.fd(), F_GETFL) & O_ACCMODE;
      opened = true;
    }
    return r;
  }
  LineRead Read(uint8_t* buffer, size_t max, int timeoutMs) override { return tty_.Read(buffer, max, timeoutMs); }
  void Close() override { tty_.Close(); }

  // Atomic because the command sets it while another thread polls it.
  std::atomic<bool> opened{false};
  // Matches no real access mode, so a port that was never opened cannot pass for a read-only one.
  int accessMode = -1;

 private:
  TtyListenLine tty_;
};

// Runs the whole command against a pseudo-terminal, with output caught in string streams. The
// context holds plain pointers to members of the fixture, which therefore have to outlive the run.
class SniffOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so no test goes on without a
    // terminal.
    ASSERT_GE(pty_.master, 0);
    // Raw from the start: a cooked pty would echo the test's bytes back.
    termios tio{};
    ::tcgetattr(pty_.slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(pty_.slave, TCSANOW, &tio);
    ctx_.out = &out_;
    ctx_.err = &err_;
    ctx_.listenLine = &line_;
  }

  // Runs the command while a thread writes `stream` into the pty's other
  // end, in bursts of the given sizes (cycled), `pauseMs` apart, once the
  // listener has the port.
  int RunWhileWriting(const std::vector<std::string>& args, const Bytes& stream, std::vector<size_t> bursts,
                      int pauseMs) {
    // Lets the writer give up when the command returns without opening the port; otherwise join()
    // would wait forever.
    std::atomic<bool> ended{false};
    std::thread writer([&] {
      while (!line_.opened) {
        if (ended) return;  // it never opened: the test fails on its exit code
        std::this_thread::sleep_for(milliseconds(1));
      }
      size_t at = 0;
      for (size_t i = 0; at < stream.size(); ++i) {
        // With sizes 5, 13, ... the first burst stops inside the 8-byte request and the second
        // runs on into the answer, so reads do not line up with frames. The list must not be empty
        // and needs nonzero sizes, or the loop would divide by zero or make no progress.
        const size_t n = std::min(bursts[i % bursts.size()], stream.size() - at);
        EXPECT_EQ(::write(pty_.master, stream.data() + at, n), static_cast<ssize_t>(n));
        at += n;
        std::this_thread::sleep_for(milliseconds(pauseMs));
      }
      // Set after the last pause, so a stop condition can start its own wait from here.
      written_ = true;
    });
    // The command runs on the test's own thread and has to end by itself, through --duration, the
    // stop callback or a lost port.
    const int rc = Main(args, ctx_);
    ended = true;
    writer.join();
    return rc;
  }

  // Whether anything came out of the port: the pty's other end would read it.
  bool SomethingWasWritten() const {
    // Waits up to 50 ms for late bytes. Only readable data counts, not a hang-up alone. The raw
    // mode from SetUp matters here: an echo would look like output from the listener.
    pollfd p{pty_.master, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0 && (p.revents & POLLIN);
  }

  testing::Pty pty_;
  WatchedTty line_;
  RunContext ctx_;
  std::ostringstream out_, err_;
  std::atomic<bool> written_{false};
};

TEST_F(SniffOnPty, ReportsEveryPairAndTheSummaryInJson) {
  const Exchange e;
  const int rc = RunWhileWriting({"sniff", "--port", pty_.path, "--json", "--duration", "1"}, e.stream,
                                 {5, 13, 1, 40, 7, 64, 3}, 3);
  ASSERT_EQ(rc, kExitOk) << err_.str();
  EXPECT_TRUE(written_);
  EXPECT_EQ(line_.accessMode, O_RDONLY);
  EXPECT_FALSE(SomethingWasWritten());
  EXPECT_EQ(err_.str(), "");

  const auto lines = Lines(out_.str());
  ASSERT_FALSE(lines.empty());
  std::vector<json> frames;
  for (size_t i = 0; i + 1 < lines.size(); ++i) frames.push_back(json::parse(lines[i]));
  const json summary = json::parse(lines.back());

  struct Want {
    const char* direction;
    int address, function;
    json reg, count, value;
    const char* outcome;
  };
  const json none;  // absent
  const std::vector<Want> want = {
      {"request", 1, 3, 31, 18, none, nullptr},   {"answer", 1, 3, 31, 18, none, "answered"},
      {"request", 1, 6, 29, none, 2, nullptr},    {"answer", 1, 6, 29, none, 2, "answered"},
      {"request", 2, 3, 82, 24, none, nullptr},   {"answer", 2, 3, 82, 24, none, "answered"},
      {"request", 2, 3, 300, 1, none, nullptr},   {"answer", 2, 3, 300, 1, none, "exception"},
      {"request", 1, 6, 1, none, 60, nullptr},    {"answer", 1, 6, 1, none, 60, "answered"},
      {"request", 1, 3, 31, 18, none, nullptr},   {"answer", 1, 3, 31, 18, none, "time-out"},
      {"request", 1, 3, 0, 16, none, nullptr},    {"answer", 1, 3, 0, 16, none, "answered"},
      {"request", 1, 6, 0, none, nullptr, nullptr}, {"answer", 1, 6, 0, none, nullptr, "answered"},
  };
  ASSERT_EQ(frames.size(), want.size()) << out_.str();
  double lastTime = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const json& f = frames[i];
    const Want& w = want[i];
    SCOPED_TRACE("line " + std::to_string(i + 1) + ": " + f.dump());
    EXPECT_EQ(f["direction"], w.direction);
    EXPECT_EQ(f["address"], w.address);
    EXPECT_EQ(f["function"], w.function);
    EXPECT_EQ(f.contains("register") ? f["register"] : none, w.reg);
    EXPECT_EQ(f.contains("count") ? f["count"] : none, w.count);
    if (!w.value.is_null() || std::string(f["bytes"]).find("**") != std::string::npos) {
      EXPECT_EQ(f["value"], w.value);
    }
    if (w.outcome != nullptr) EXPECT_EQ(f["outcome"], w.outcome);
    else EXPECT_FALSE(f.contains("outcome"));
    EXPECT_TRUE(f["meaning"].is_string() && !f["meaning"].get<std::string>().empty());
    EXPECT_GE(f["time_ms"].get<double>(), lastTime);
    lastTime = f["time_ms"].get<double>();
    if (std::string(w.direction) == "answer" && std::string(w.outcome) != "time-out") {
      EXPECT_GE(f["latency_ms"].get<double>(), 0.0);
    }
  }
  // What the answers carry, decoded.
  EXPECT_EQ(frames[1]["values"].size(), 18u);
  EXPECT_EQ(frames[1]["values"][0], 100);
  EXPECT_EQ(frames[5]["values"][23], 1023);
  EXPECT_EQ(frames[7]["exception_code"], 2);
  EXPECT_EQ(frames[11]["bytes"], "");
  // The unlock value shows nowhere.
  EXPECT_EQ(frames[14]["bytes"], "01 06 00 00 ** ** ** **");
  EXPECT_EQ(frames[15]["bytes"], "01 06 00 00 ** ** ** **");
  EXPECT_EQ(out_.str().find("34 12"), std::string::npos);
  EXPECT_EQ(out_.str().find("4660"), std::string::npos);

  const json& s = summary["summary"];
  EXPECT_EQ(s["frames"], 15);
  EXPECT_EQ(s["crc_errors"], 0);
  EXPECT_EQ(s["noise_bytes"], 0);
  EXPECT_NEAR(s["duration_ms"].get<double>(), 1000, 250);
  EXPECT_EQ(s["addresses"], json::parse(R"([
      {"address":1,"requests":6,"answers":5,"timeouts":1,"crc_errors":0,"exceptions":0,"unpaired":0,"cut_off":0},
      {"address":2,"requests":2,"answers":2,"timeouts":0,"crc_errors":0,"exceptions":1,"unpaired":0,"cut_off":0}])"));
}

TEST_F(SniffOnPty, CtrlCEndsWithTheSummaryAndExitZero) {
  // Noise and a broken answer among the frames, in text.
  Bytes stream = {0xFF, 0x00};
  // Ends with a request, so that the damaged answer added next has something to belong to.
  for (const Bytes& f : {Read(3, 31, 18), ReadAnswer(3, 18, 7), Read(3, 16, 16)}) {
    stream.insert(stream.end(), f.begin(), f.end());
  }
  Bytes broken = ReadAnswer(3, 16, 9);
  // Flips one bit of the checksum's high byte: the length and contents still look like an answer,
  // and only the check fails.
  broken.back() ^= 0x01;
  stream.insert(stream.end(), broken.begin(), broken.end());
  // Ctrl-C a while after the last byte.
  auto quietSince = std::chrono::steady_clock::time_point::max();
  // The maximum time point means the wait has not begun. The first call after all bytes are
  // written stores the time, and calls more than 300 ms later ask for the stop. With no --duration
  // given, this is what ends the run.
  ctx_.stopRequested = [&] {
    if (!written_) return false;
    if (quietSince == std::chrono::steady_clock::time_point::max()) quietSince = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::now() - quietSince > milliseconds(300);
  };
  const int rc = RunWhileWriting({"sniff", "--port", pty_.path}, stream, {11, 2, 30, 60}, 5);
  ASSERT_EQ(rc, kExitOk) << err_.str();
  EXPECT_FALSE(SomethingWasWritten());
  const auto lines = Lines(out_.str());
  // One noise line, two requests, one good and one broken answer, then the total and the line for
  // address 3.
  ASSERT_EQ(lines.size(), 7u) << out_.str();
  EXPECT_NE(lines[0].find("噪声  FF 00  不成帧的 2 字节"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("地址 3    发送  03 03 00 1F 00 12"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("读 状态块 31–48（通道1–9、计数、继电器）"), std::string::npos) << lines[1];
  // The length byte 24 is hex for 36, two bytes for each of 18 registers, and 00 07 is the first
  // register.
  EXPECT_NE(lines[2].find("地址 3    接收  03 03 24 00 07"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("应答 18 个寄存器  [应答]"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("读 参数 16–31"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("CRC错误  [CRC错误]"), std::string::npos) << lines[4];
  // Compared as a prefix because the duration that follows varies. The broken answer is counted as
  // a CRC error and not among the 3 frames.
  EXPECT_EQ(lines[5].rfind("summary: 3 frames, 1 CRC errors, 2 noise bytes in ", 0), 0u) << lines[5];
  // The second request ends with a CRC error, so it adds neither an answer nor a time-out.
  EXPECT_EQ(lines[6], "address 3: 2 requests, 1 answers, 0 time-outs, 1 CRC errors, 0 exceptions, 0 unpaired answers");
}

TEST(TtyListenLine, OpensReadOnlyAndHoldsThePortAgainstOthers) {
  testing::Pty pty;
  ASSERT_GE(pty.master, 0);
  TtyListenLine line;
  ASSERT_TRUE(line.Open(pty.path, 9600, 0).ok);
  EXPECT_EQ(::fcntl(line.fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
  const uint8_t byte = 0x01;
  EXPECT_EQ(::write(line.fd(), &byte, 1), -1);  // the descriptor cannot write at all
  // Checked straight after the write, before another call can change errno. EBADF shows that the
  // refusal comes from the descriptor's mode.
  EXPECT_EQ(errno, EBADF);
  // A second reader would take half the bytes.
  TtyListenLine second;
  const OpenResult busy = second.Open(pty.path, 9600, 0);
  EXPECT_FALSE(busy.ok);
  EXPECT_TRUE(busy.busy);
  EXPECT_NE(busy.reason.find("busy"), std::string::npos) << busy.reason;
  line.Close();
  // The same object that was refused now succeeds, so Close gives up the hold and a failed Open
  // leaves the line usable.
  EXPECT_TRUE(second.Open(pty.path, 9600, 0).ok);

  const std::string file = (std::filesystem::temp_directory_path() / "vx340-sniff-not-a-tty").string();
  // Creates an empty regular file. It has to exist, or Open would fail for a missing path instead
  // of for not being a terminal.
  std::fclose(std::fopen(file.c_str(), "w"));
  TtyListenLine onFile;
  const OpenResult notTty = onFile.Open(file, 9600, 0);
  EXPECT_FALSE(notTty.ok);
  EXPECT_NE(notTty.reason.find("not a serial device"), std::string::npos) << notTty.reason;
  std::filesystem::remove(file);
}

TEST(SniffCommand, PortsThatCannotBeOpenedAreExitOne) {
  std::ostringstream out, err;
  RunContext ctx;
  ctx.out = &out;
  ctx.err = &err;
  ctx.ports.devRoot = "/nonexistent";
  ctx.ports.sysRoot = "/nonexistent";
  // Together with the nonexistent roots this keeps the COM4 lookup independent of the devices and
  // settings of the machine running the test.
  ctx.ports.setting = [](const std::string&) { return std::nullopt; };
  EXPECT_EQ(Main({"sniff", "--port", "COM4", "--duration", "0.1"}, ctx), kExitPort);
  EXPECT_NE(err.str().find("cannot open COM4: no serial device is bound to this number (set VX340_COM4"),
            std::string::npos)
      << err.str();
  // Empties the stream so that the next search sees only the second run's message.
  err.str("");
  EXPECT_EQ(Main({"sniff", "--port", "/nonexistent/ttyUSB9", "--duration", "0.1"}, ctx), kExitPort);
  EXPECT_NE(err.str().find("cannot open /nonexistent/ttyUSB9: /nonexistent/ttyUSB9: No such file"),
            std::string::npos)
      << err.str();
  // A port that never opened must not produce a summary either.
  EXPECT_EQ(out.str(), "");
}

TEST(SniffCommand, ALostPortEndsWithTheSummaryAndExitOne) {
  auto pty = std::make_unique<testing::Pty>();
  ASSERT_GE(pty->master, 0);
  std::ostringstream out, err;
  RunContext ctx;
  ctx.out = &out;
  ctx.err = &err;
  const std::string path = pty->path;
  // Drops the test's own handle on the terminal side, leaving the command to open it by path while
  // the master stays open.
  pty->CloseSlave();
  WatchedTty line;
  ctx.listenLine = &line;
  std::atomic<bool> ended{false};
  std::thread unplug([&] {
    while (!line.opened) {
      if (ended) return;
      std::this_thread::sleep_for(milliseconds(1));
    }
    const Bytes request = Read(1, 31, 18);
    // Six bytes of request and two of checksum.
    EXPECT_EQ(::write(pty->master, request.data(), request.size()), 8);
    // Gives the listener time to take in the request before the line goes away, as the output is
    // expected to show it.
    std::this_thread::sleep_for(milliseconds(100));
    pty->HangUp();
  });
  // The 5 seconds are only an upper bound; running to the end would not give the exit code for a
  // lost port.
  const int rc = Main({"sniff", "--port", path, "--duration", "5"}, ctx);
  ended = true;
  unplug.join();
  EXPECT_EQ(rc, kExitPort);
  EXPECT_NE(err.str().find("vx340ctl: sniff: " + path + " was lost"), std::string::npos) << err.str();
  const auto lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 3u) << out.str();
  EXPECT_NE(lines[0].find("发送  01 03 00 1F 00 12"), std::string::npos) << lines[0];
  // The request was still open when the port vanished, and it must not be reported as a time-out.
  EXPECT_EQ(lines[2], "address 1: 1 requests, 0 answers, 0 time-outs, 0 CRC errors, 0 exceptions, 0 unpaired answers");
}

// The lines of a line that is not clean, fed to the listener in one burst:
// how a cut-off answer and another master's exception read. A cut-off answer
// is named as such, never a CRC error of a request; an exception no seen
// request asked for is unpaired, its function code in hex.
TEST(SniffLines, CutOffAnswersAndForeignExceptionsReadAsWhatTheyAre) {
  const Bytes status = Read(1, 31, 18);
  const Bytes answer = ReadAnswer(1, 18, 100);
  struct Case {
    const char* what;
    std::vector<Bytes> frames;  // each after a 0.3 s pause
    size_t line;                // the record to look at
    std::vector<std::string> text;
    std::string outcome;        // its JSON outcome
  } cases[] = {
      {"half an answer", {status, Bytes(answer.begin(), answer.begin() + 20), status}, 1,
       {"地址 1    接收  01 03 24", "不完整：20 字节，应为 41", "[不完整]"}, "cut off"},
      {"an exception cut off", {status, Bytes{1, 0x83, 2}, status}, 1,
       {"地址 1    接收  01 83 02", "不完整：3 字节，应为 5", "[不完整]"}, "cut off"},
      {"another master's exception", {status, WithCrc({1, 0x90, 2}), answer}, 1,
       {"地址 1    接收  01 90 02", "异常 02 非法数据地址", "[无对应请求]"}, "unpaired"},
      {"an exception of an unknown function", {Write(1, 5, 5), WithCrc({1, 0xC1, 1})}, 1,
       {"地址 1    接收  01 C1 01", "异常 01 非法功能", "[无对应请求]"}, "unpaired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BusListener listener(BusListenerConfig{});
    uint64_t now = 1'000'000;
    for (const Bytes& f : c.frames) {
      now += 300'000;
      listener.Feed(f.data(), f.size(), now);
      listener.Tick(now + 100'000);
    }
    listener.Finish(now + 200'000);
    const std::vector<BusRecord> records = listener.TakeRecords();
    ASSERT_GT(records.size(), c.line);
    const std::string text = SniffText(records[c.line], 0);
    for (const std::string& piece : c.text) EXPECT_NE(text.find(piece), std::string::npos) << piece << " in " << text;
    EXPECT_EQ(text.find("CRC错误"), std::string::npos) << text;
    EXPECT_EQ(text.find("应答无效"), std::string::npos) << text;
    EXPECT_EQ(text.find("功能1"), std::string::npos) << text;  // 144, 193: codes in decimal
    const json j = json::parse(SniffJson(records[c.line], 0));
    EXPECT_EQ(j["outcome"], c.outcome) << j.dump();
    EXPECT_EQ(j["direction"], "answer") << j.dump();
    // The summary counts a cut-off answer as such, in both forms.
    const SlaveCounts& one = listener.summary().slaves.at(1);
    const std::string summary = SniffSummaryText(listener.summary(), 0);
    EXPECT_EQ(summary.find("cut-off answers") != std::string::npos, one.cutOff > 0) << summary;
    EXPECT_EQ(json::parse(SniffSummaryJson(listener.summary(), 0))["summary"]["addresses"][0]["cut_off"],
              c.outcome == "cut off" ? 1 : 0);
  }
}

// The unlock value shows in no form of the listener's output: not in the
// request, not in an answer to it (even one that echoes something else),
// not in a write cut off after the value's first byte, not in noise.
TEST(SniffLines, TheUnlockValueShowsInNoLineAndNoJson) {
  const Bytes unlock = Write(1, 0, 0x1234);
  const Bytes otherEcho = Write(1, 0, 0x1235);
  const Bytes cut(unlock.begin(), unlock.begin() + 5);
  struct Case {
    const char* what;
    std::vector<Bytes> frames;  // each after a 0.3 s pause
    size_t line;
    std::string hex;            // as both forms show it
  } cases[] = {
      {"the unlock write", {unlock, unlock}, 0, "01 06 00 00 ** ** ** **"},
      {"its answer", {unlock, unlock}, 1, "01 06 00 00 ** ** ** **"},
      {"an answer echoing another value", {unlock, otherEcho}, 1, "01 06 00 00 ** ** ** **"},
      {"a write cut off after the value's first byte", {cut, Read(1, 31, 18)}, 0, "01 06 00 00 **"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BusListener listener(BusListenerConfig{});
    uint64_t now = 1'000'000;
    for (const Bytes& f : c.frames) {
      now += 300'000;
      listener.Feed(f.data(), f.size(), now);
      listener.Tick(now + 100'000);
    }
    listener.Finish(now + 200'000);
    const std::vector<BusRecord> records = listener.TakeRecords();
    ASSERT_GT(records.size(), c.line);
    const std::string text = SniffText(records[c.line], 0);
    const json j = json::parse(SniffJson(records[c.line], 0));
    EXPECT_NE(text.find(c.hex), std::string::npos) << text;
    EXPECT_EQ(j["bytes"], c.hex) << j.dump();
    for (const std::string& shown : {text, j.dump()}) {
      EXPECT_EQ(shown.find("12 34"), std::string::npos) << shown;
      EXPECT_EQ(shown.find("12 35"), std::string::npos) << shown;
      EXPECT_EQ(shown.find("4660"), std::string::npos) << shown;
    }
  }
}

}  // namespace
}  // namespace vx340::cli
