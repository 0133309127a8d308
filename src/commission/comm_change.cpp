#include "commission/comm_change.h"

#include "module/names.h"

namespace vx340::commission {
namespace {

// The usual answer wait of the client: the check and the locate must not
// take a slow module for none.
constexpr int kCommTurnaroundMs = 300;

void AddLine(std::vector<LineSetting>& lines, const LineSetting& line) {
  for (const LineSetting& l : lines) {
    if (l == line) return;
  }
  lines.push_back(line);
}

void AddAddress(std::vector<unsigned>& addresses, unsigned address) {
  for (unsigned a : addresses) {
    if (a == address) return;
  }
  addresses.push_back(address);
}

}  // namespace

bool LineRateFixed(PortKind kind) { return kind == PortKind::RawTcp || kind == PortKind::ModbusTcp; }

std::string FixedRateRefusal(PortKind kind, const std::string& portText, const LineSetting& line) {
  const std::string what = kind == PortKind::ModbusTcp ? "a Modbus TCP gateway" : "a raw TCP line";
  const std::string server = kind == PortKind::ModbusTcp ? "gateway" : "device server";
  return portText + " is " + what + ": the " + server + "'s serial port stays at " + LineSettingText(line) +
         ", so after the change the module could not be reached through it. Change the rate and parity in the " +
         server + "'s port settings together with the module's" +
         (kind == PortKind::RawTcp ? ", or use an rfc2217:// port, which sets them from here" : "") +
         "; --force writes anyway";
}

ScanPlan TargetCheckPlan(const CommMove& move) {
  ScanPlan plan;
  plan.turnaroundMs = kCommTurnaroundMs;
  plan.firstOnly = true;
  plan.readHeader = false;
  plan.countGarbled = true;
  if (move.toAddress == move.fromAddress) return plan;
  plan.addresses = {move.toAddress};
  plan.lines = {move.fromLine};
  if (move.lineFollows) AddLine(plan.lines, move.toLine);
  return plan;
}

const ScanFind* TargetTaken(const std::vector<ScanFind>& finds) { return finds.empty() ? nullptr : &finds.front(); }

ScanPlan LocatePlan(const CommMove& move) {
  ScanPlan plan;
  plan.turnaroundMs = kCommTurnaroundMs;
  plan.firstOnly = true;
  plan.readHeader = true;
  AddAddress(plan.addresses, move.toAddress);
  AddAddress(plan.addresses, move.fromAddress);
  // The scanner goes line by line: the new settings first (both addresses),
  // then the old ones.
  if (move.lineFollows) plan.lines.push_back(move.toLine);
  AddLine(plan.lines, move.fromLine);
  return plan;
}

Located JudgeLocate(const CommMove& move, const std::vector<ScanFind>& finds) {
  Located r;
  if (finds.empty()) {
    r.verdict = !move.lineFollows && move.changesLine() ? Located::Verdict::Unreached : Located::Verdict::Lost;
    return r;
  }
  const ScanFind& f = finds.front();
  r.address = f.address;
  r.line = f.line;
  r.model = f.model;
  r.modelNumber = f.modelNumber;
  r.ownAddress = f.ownAddress;
  r.ownBaud = f.ownBaud;
  r.ownParity = f.ownParity;
  r.headerRead = f.modelKnown;
  r.registersAgree = f.modelKnown && f.ownAddress == f.address && f.ownBaud == f.line.baud && f.ownParity == f.line.parityIndex;
  const bool atNewLine = move.lineFollows ? f.line == move.toLine : !move.changesLine();
  if (f.address == move.toAddress && atNewLine) {
    r.verdict = Located::Verdict::Moved;
  } else if (f.address == move.fromAddress && f.line == move.fromLine) {
    r.verdict = Located::Verdict::Kept;
  } else {
    r.verdict = Located::Verdict::Elsewhere;
  }
  return r;
}

}  // namespace vx340::commission
