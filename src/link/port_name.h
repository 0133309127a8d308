#pragma once
// What a port name means: a port number (COM3), a device path, or a remote
// line (tcp://, rfc2217://, modbus-tcp://). A pure function of the text.
#include <cstdint>
#include <string>
#include <string_view>

namespace vx340 {

enum class PortKind : uint8_t {
  Number,     // COM1 to COM16
  Device,     // a device path
  RawTcp,     // RTU frames over a plain TCP connection
  Rfc2217,    // RTU frames over Telnet with COM port control
  ModbusTcp,  // Modbus TCP to a gateway; the unit id is the module address
};

struct PortAddress {
  PortKind kind = PortKind::Number;
  int number = 0;        // Number
  std::string device;    // Device
  std::string host;      // network kinds: a name, an IPv4 or an IPv6 address (no brackets)
  uint16_t port = 0;     // network kinds: 1 to 65535
};

struct ParsedPortName {
  bool ok = false;
  PortAddress address;
  std::string error;  // when not ok: one line for people
};

ParsedPortName ParsePortName(std::string_view text);

// Whether the text names a remote line at all (has a "scheme://" prefix);
// such a text is never a device path, even when it does not parse.
bool LooksLikeNetworkName(std::string_view text);

bool IsNetworkKind(PortKind kind);

// "tcp", "rfc2217", "modbus-tcp".
const char* SchemeName(PortKind kind);

// The address as one would type it: "tcp://host:502", "modbus-tcp://[::1]:502".
std::string NetworkPortText(const PortAddress& address);

}  // namespace vx340
