#include "link/port.h"

namespace vx340 {

OpenResult OpenPort(PortState& port, int portIndex, uint32_t baud, int parityIndex) {
  // 1. An open port is closed first, whichever port it was.
  ClosePort(port);
  if (port.line == nullptr) {
    OpenResult none;
    none.failure = OpenFailure::NoLine;
    none.reason = "no serial line";
    return none;
  }
  // 2-3. Find the device of the port number and open it exclusively; the
  // line also sets the driver buffers, time-outs and line settings.
  OpenResult result = port.line->Open(portIndex, baud, parityIndex);
  if (!result.ok) return result;
  // 4.
  port.isOpen = 1;
  port.baud = baud;
  port.parityIndex = parityIndex;
  port.stopBits = port.line->lineOptions().stopBits;
  // 8. Purge the receive side, then the transmit side.
  PurgeReceive(port);
  PurgeTransmit(port);
  return result;
}

void ClosePort(PortState& port) {
  if (port.isOpen == 1) {
    port.line->Close();
    port.isOpen = 0;
  }
}

void SendRequest(PortState& port, const RequestFrame& frame) {
  if (port.isOpen == 1) port.line->Write(frame.data(), RequestFrame::size());
}

void PurgeReceive(PortState& port) {
  if (port.isOpen == 1) port.line->Purge(PurgeSide::Receive);
}

void PurgeTransmit(PortState& port) {
  if (port.isOpen == 1) port.line->Purge(PurgeSide::Transmit);
}

size_t ReadResponse(PortState& port, uint8_t* buffer, size_t max) {
  return ReadResponse(port, buffer, max, StandardReadLimits(max));
}

size_t ReadResponse(PortState& port, uint8_t* buffer, size_t max, const ReadLimits& limits) {
  if (port.isOpen != 1) return 0;
  return port.line->Read(buffer, max, limits);
}

}  // namespace vx340
