#pragma once
#include <atomic>
#include <functional>
#include <string>

#include "link/port_name.h"
#include "sim/bus.h"
#include "sim/serve.h"

namespace vx340::sim {

// Serves the bus over TCP: tcp:// carries RTU frames as they are (a device
// server in raw mode); modbus-tcp:// is a Modbus TCP gateway in front of the
// line. One connection at a time; a client that leaves makes room for the
// next. Port 0 picks a free port. `announce` gets the address actually
// listened on before the first connection is taken. Returns the exit status.
int ListenAndServe(const PortAddress& where, Bus& bus, ServeOptions options, const std::atomic<bool>& stop,
                   const std::function<void(const std::string&)>& announce, std::string& error);

}  // namespace vx340::sim
