#pragma once
// Finding modules on a bus: every address of a list at every line setting of
// a list, one short read each. The scanner is a step machine with no port and
// no clock: a driver (the client's loop, or a window through the engine's
// Begin/Pump) asks it for the next step, carries it out and reports back, so
// a window never waits on the line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/transaction.h"

namespace vx340::commission {

// A rate and a parity (0 none, 1 odd, 2 even).
struct LineSetting {
  uint32_t baud = 9600;
  int parityIndex = 0;
  bool operator==(const LineSetting&) const = default;
};

// "9600 none", for people.
std::string LineSettingText(const LineSetting& line);

// Rates in the order a scan tries them: the usual ones first (9600, 19200,
// 115200, 38400, 57600, 4800, 2400, 1200, then 14400).
std::vector<uint32_t> ScanBaudOrder();
// Parities in the order a scan tries them: none, even, odd.
std::vector<int> ScanParityOrder();
// Every parity of `parities` with every rate of `bauds`, parity by parity
// (all rates without parity first), rates in the order given.
std::vector<LineSetting> LineSettings(const std::vector<uint32_t>& bauds, const std::vector<int>& parities);

// Turnaround allowed per probe on top of the time on the line.
inline constexpr int kDefaultScanTurnaroundMs = 40;

// A thorough scan leaves each probe this long from its request: a slave that
// hears a request for another address may wait for that slave's answer (0.5 s
// in libmodbus) and take our next probe for it; 650 ms lets that wait run out
// first.
inline constexpr int kThoroughProbeMs = 650;

// Behind a Modbus TCP gateway the gateway answers every request itself, for
// a unit that is not there too (exception 0x0A or 0x0B), once its own wait on
// the serial line has run out (often 1 s). A probe waits that long, so the
// gateway's answer to one probe never arrives during the next one's wait.
inline constexpr int kGatewayProbeMs = 1500;

struct ScanPlan {
  std::vector<unsigned> addresses;  // 1 to 247, tried in this order
  std::vector<LineSetting> lines;   // tried in this order, each a pass over all addresses
  int turnaroundMs = kDefaultScanTurnaroundMs;
  bool firstOnly = false;  // stop at the first module found
  bool readHeader = true;  // after a find, read the model name for the report
  bool thorough = false;   // each probe waits at least kThoroughProbeMs
  // The line is a Modbus TCP gateway: probes wait at least kGatewayProbeMs,
  // and once the gateway has answered for an absent unit, at least twice the
  // longest such answer took (so a quick gateway is not waited on for long).
  bool gateway = false;
  // The least wait of every probe from its request (0: none), for a driver
  // that needs answers the usual wait would give up on (a locate after new
  // communication settings).
  int minProbeMs = 0;
  // A reply that is not whole (a bad CRC, a cut-off frame) also counts as a
  // find, `garbled`: to tell whether an address is free, something answering
  // there badly is something there.
  bool countGarbled = false;
};

// The default plan: addresses 1 to 247 at 9600 without parity.
ScanPlan DefaultScanPlan();

// The probe: registers 0 (model number), one register.
inline constexpr unsigned kProbeRegister = 0;
// The header read after a find: CommWord, BaudWord and the model name,
// registers 16 to 28.
inline constexpr unsigned kHeaderRegister = 16;
inline constexpr unsigned kHeaderCount = 13;
inline constexpr unsigned kNameRegister = 22;
inline constexpr unsigned kNameCount = 7;

// The probe's wait at this setting: the request and the answer on the line
// plus the turnaround.
TimeoutPolicy ProbePolicy(const LineSetting& line, size_t answerBytes, int turnaroundMs);

// A module that answered.
struct ScanFind {
  unsigned address = 0;
  LineSetting line;
  uint16_t modelNumber = 0;
  std::string model;        // UTF-8; empty when the name read failed
  bool modelKnown = false;  // the name read succeeded
  bool exception = false;   // it answered the probe with an exception (no model number)
  bool garbled = false;     // a reply came, but not a whole one (countGarbled)
  // Where it first answered, when that differs from `line`: a UART at the
  // wrong parity can still get a frame through, so a module is reported at
  // the parity its own CommWord names when the rate is the same.
  LineSetting answeredAt;
  // What its own registers 16 and 17 say (with modelKnown): address, rate
  // (0 when the BaudWord names no rate of the table) and parity.
  unsigned ownAddress = 0;
  uint32_t ownBaud = 0;
  int ownParity = -1;
};

// What the driver does next.
struct ScanStep {
  enum class Kind : uint8_t {
    SetLine,  // reconfigure or reopen the port at `line`, then OnLineSet()
    Send,     // send `request` (at `line`, to `address`) and report with OnOutcome()
    Done,     // nothing more: Finds() is the result
  };
  Kind kind = Kind::Done;
  LineSetting line;
  unsigned address = 0;
  std::vector<uint8_t> request;  // Send: 8 bytes
  size_t answerBytes = 0;        // Send: the expected answer's length
  TimeoutPolicy policy;          // Send: the wait
};

class Scanner {
 public:
  // A plan naming an address outside 1 to 247 sends nothing: the scanner is
  // done at once and error() says why.
  explicit Scanner(ScanPlan plan);

  // The step to carry out now. The same step is returned until it is
  // reported (OnLineSet / OnOutcome) or the scan is stopped.
  const ScanStep& Next();
  // The port is at the setting asked for (ok) or could not be set: then the
  // scan ends and error() says why.
  void OnLineSet(bool ok, const std::string& error = {});
  // The Send step ended with `result` (from LinkEngine::Begin or Transact).
  void OnOutcome(const TransactionResult& result);
  // Ends the scan where it stands (Ctrl-C, the window's stop button): the
  // finds so far stay.
  void Stop();

  bool done() const;
  bool stopped() const { return stopped_; }
  const std::string& error() const { return error_; }
  // 0 to 1: the probes done out of all planned.
  double Progress() const;
  // Probes done (header reads not counted) and planned.
  size_t probesDone() const { return probesDone_; }
  size_t probesPlanned() const { return plan_.addresses.size() * plan_.lines.size(); }
  // Only grows: a find is listed once its header read has ended.
  const std::vector<ScanFind>& Finds() const { return finds_; }
  const ScanPlan& plan() const { return plan_; }

 private:
  void Prepare();
  void Keep(const ScanFind& find);
  void Ended(const TransactionResult& result);

  ScanPlan plan_;
  size_t lineIndex_ = 0;
  size_t addressIndex_ = 0;
  bool lineSet_ = false;
  bool readingHeader_ = false;  // the step is the header read of `pending_`
  ScanFind pending_;
  bool stopped_ = false;
  bool failed_ = false;
  std::string error_;
  size_t probesDone_ = 0;
  int gatewayMissMs_ = -1;  // the longest a gateway took to answer for an absent unit
  ScanStep step_;
  std::vector<ScanFind> finds_;
};

}  // namespace vx340::commission
