// Status reads per second of `vx340ctl monitor --interval 0`:
//  1. against a libmodbus RTU slave on a pseudo-terminal, next to a libmodbus
//     master reading the same block (31, 18) from the same slave;
//  2. against vx340-sim --instant, next to the same libmodbus master;
//  3. against vx340-sim --pace at 9600 baud, next to the wire limit.
// Prints FIGURE<TAB>name<TAB>value<TAB>unit<TAB>goal lines for bench/run.
#include <fcntl.h>
#include <modbus.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim_launcher.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kRunSeconds = 4.0;

void Figure(const std::string& name, double value, const char* unit, const std::string& goal) {
  std::printf("FIGURE\t%s\t%.2f\t%s\t%s\n", name.c_str(), value, unit, goal.c_str());
  std::fflush(stdout);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A libmodbus RTU slave serving registers 0 to 127 on the master side of a
// pseudo-terminal, in a process of its own like any slave; clients open the
// slave side by its path.
class ModbusSlave {
 public:
  ModbusSlave() {
    char name[128] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    // Raw from the start: no echo, no line editing, before any client opens.
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
    path_ = name;
    pid_ = ::fork();
    if (pid_ == 0) {
      Serve();
      ::_exit(0);
    }
  }
  ~ModbusSlave() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    ::close(slave_);
  }
  const std::string& path() const { return path_; }

 private:
  void Serve() {
    modbus_mapping_t* mapping = modbus_mapping_new(0, 0, 128, 0);
    for (int r = 0; r < 128; ++r) mapping->tab_registers[r] = static_cast<uint16_t>(r * 3);
    modbus_t* ctx = modbus_new_rtu(path_.c_str(), 9600, 'N', 8, 1);
    modbus_set_slave(ctx, 1);
    modbus_set_socket(ctx, master_);  // serve the master side we already hold
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
      const int n = modbus_receive(ctx, query);
      if (n > 0) modbus_reply(ctx, query, n, mapping);
    }
  }

  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  std::string path_;
};

// A libmodbus master reading 31/18 from `path` as fast as it can.
double LibmodbusMasterRate(const std::string& path, double seconds, unsigned long* failures) {
  modbus_t* ctx = modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1);
  modbus_set_slave(ctx, 1);
  modbus_set_response_timeout(ctx, 0, 628000);
  if (modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "libmodbus master: cannot open %s: %s\n", path.c_str(), modbus_strerror(errno));
    modbus_free(ctx);
    return 0;
  }
  uint16_t regs[18];
  unsigned long ok = 0;
  *failures = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (modbus_read_registers(ctx, 31, 18, regs) == 18) ++ok;
    else ++*failures;
  }
  const double rate = static_cast<double>(ok) / Seconds(Clock::now() - start);
  modbus_close(ctx);
  modbus_free(ctx);
  return rate;
}

struct CtlRun {
  double rate = 0;
  unsigned long samples = 0, okLines = 0;
};

// vx340ctl --port PATH monitor --interval 0 --count N.
CtlRun VxctlRate(const std::string& path, unsigned long count, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {VX340CTL_PATH, "--port", path};
  args.insert(args.end(), extra.begin(), extra.end());
  for (const char* a : {"monitor", "--interval", "0", "--count"}) args.emplace_back(a);
  args.push_back(std::to_string(count));
  const vx340::testing::ProcessResult result = vx340::testing::RunProcess(args, {}, 300000);
  std::fputs(result.err.c_str(), stderr);  // its summary line, for the log
  const std::string& text = result.out;
  CtlRun run;
  // The rate between the first and the last sample's own time stamps: N - 1
  // reads, without the program's start (the libmodbus master's connect is
  // not timed either).
  long first = -1, last = -1;
  size_t lineStart = 0;
  for (size_t nl; (nl = text.find('\n', lineStart)) != std::string::npos; lineStart = nl + 1) {
    const std::string line = text.substr(lineStart, nl - lineStart);
    if (line.size() < 3 || line.compare(line.size() - 3, 3, ",ok") != 0) continue;
    ++run.okLines;
    const long t = std::stol(line.substr(0, line.find(',')));
    if (first < 0) first = t;
    last = t;
  }
  run.samples = count;
  if (run.okLines > 1 && last > first) run.rate = static_cast<double>(run.okLines - 1) * 1000.0 / static_cast<double>(last - first);
  return run;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The machine is shared: the two masters take turns in short rounds, so a
// burst of other work hits both alike; the figures are medians over rounds.
void Compare(const char* slaveName, const std::string& path) {
  constexpr int kRounds = 15;
  constexpr double kRoundSeconds = kRunSeconds / kRounds;
  std::vector<double> masters, ctls, ratios;
  for (int round = 0; round < kRounds; ++round) {
    unsigned long failures = 0;
    const double master = LibmodbusMasterRate(path, kRoundSeconds, &failures);
    const auto count = static_cast<unsigned long>(std::max(50.0, master * kRoundSeconds));
    const CtlRun ctl = VxctlRate(path, count);
    masters.push_back(master);
    ctls.push_back(ctl.rate);
    ratios.push_back(master > 0 ? ctl.rate / master : 0);
    std::fprintf(stderr, "%s round %d: libmodbus master %.0f reads/s (%lu failed), vx340ctl %.0f reads/s (%lu of %lu)\n",
                 slaveName, round + 1, master, failures, ctl.rate, ctl.okLines, ctl.samples);
  }
  const std::string prefix = std::string("cli_monitor_") + slaveName;
  Figure(prefix + "_reads_per_s", Median(ctls), "reads/s", "-");
  Figure(prefix + "_libmodbus_master_reads_per_s", Median(masters), "reads/s", "-");
  Figure(prefix + "_vs_libmodbus", Median(ratios), "x", ">= 1.0");
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  {
    ModbusSlave slave;
    if (slave.path().empty()) {
      std::fprintf(stderr, "openpty failed\n");
      return 1;
    }
    Compare("libmodbus_slave", slave.path());
  }
  {
    vx340::testing::SimLauncher sim;
    if (!sim.Start({"--instant"}) || sim.pty().empty()) {
      std::fprintf(stderr, "vx340-sim printed no PTY line: %s\n", sim.err().c_str());
      return 1;
    }
    Compare("sim_instant", sim.pty());
    sim.Stop();
  }
  {
    // A read at 9600 baud, 10 bits a character: 8 request + 41 answer bytes
    // and two 3.5-character gaps.
    const double charSeconds = 10.0 / 9600.0;
    const double wireLimit = 1.0 / ((8 + 41 + 2 * 3.5) * charSeconds);
    // The simulator paces every byte with a sleep, so a loaded machine slows
    // it down; a libmodbus master in alternating rounds shows what any
    // master gets from it at the time.
    vx340::testing::SimLauncher sim;
    if (!sim.Start({"--pace", "--baud", "9600"}) || sim.pty().empty()) {
      std::fprintf(stderr, "vx340-sim printed no PTY line: %s\n", sim.err().c_str());
      return 1;
    }
    std::vector<double> ctls, masters;
    for (int round = 0; round < 3; ++round) {
      unsigned long failures = 0;
      masters.push_back(LibmodbusMasterRate(sim.pty(), 1.5, &failures));
      const CtlRun run = VxctlRate(sim.pty(), 26);
      ctls.push_back(run.rate);
      std::fprintf(stderr, "sim_pace_9600 round %d: libmodbus master %.2f reads/s (%lu failed), vx340ctl %.2f reads/s "
                   "(%lu of %lu)\n", round + 1, masters.back(), failures, run.rate, run.okLines, run.samples);
    }
    sim.Stop();
    CtlRun ctl;
    ctl.rate = Median(ctls);
    std::fprintf(stderr, "sim_pace_9600: wire limit %.2f reads/s\n", wireLimit);
    Figure("cli_monitor_sim_pace_9600_libmodbus_master_reads_per_s", Median(masters), "reads/s", "-");
    Figure("cli_monitor_sim_pace_9600_reads_per_s", ctl.rate, "reads/s", "-");
    Figure("cli_monitor_sim_pace_9600_wire_limit_reads_per_s", wireLimit, "reads/s", "-");
    Figure("cli_monitor_sim_pace_9600_of_wire_limit", 100.0 * ctl.rate / wireLimit, "%", ">= 90");
  }
  return 0;
}
