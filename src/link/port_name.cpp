/*
 * Turns a typed port name into a port number, a device path or a network address, or into a
 * one-line error. ParsePortName first looks for "://": without it the text is a path or a COM
 * number, with it the scheme picks the kind and the rest is split into host and port. Failures go
 * through a fresh result, so a half-filled address is not returned. NetworkPortText does the
 * reverse for network kinds.
 */
#include "link/port_name.h"

#include <algorithm>
#include <cctype>

namespace vx340 {
namespace {

// The same limit as kPortCount in port_binding.h; the error text in ParsePortName also spells it
// out, so change them together.
constexpr int kLastPortNumber = 16;

bool AllDigits(std::string_view s) {
  // The empty text is refused because std::stoi and std::stoul throw on it. The unsigned char
  // parameter matters: isdigit is undefined for negative values.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// What was typed, fit for a one-line message: control characters (a
// newline, an escape sequence) become '?'.
std::string Shown(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

ParsedPortName Error(std::string message) {
  ParsedPortName r;
  r.error = std::move(message);
  return r;
}

// Host names: letters, digits, '-', '_' and dots between labels.
bool ValidHostName(std::string_view host) {
  // 253 characters is the longest a DNS name can be in text form.
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
  if (host.find("..") != std::string_view::npos) return false;
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.';
  });
}

// The inside of [...]: hex groups, colons, and a dotted IPv4 tail.
bool ValidIpv6(std::string_view host) {
  if (host.size() < 2 || host.find(':') == std::string_view::npos) return false;
  return std::all_of(host.begin(), host.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0 || c == ':' || c == '.'; });
}

}  // namespace

bool IsNetworkKind(PortKind kind) {
  return kind == PortKind::RawTcp || kind == PortKind::Rfc2217 || kind == PortKind::ModbusTcp;
}

const char* SchemeName(PortKind kind) {
  switch (kind) {
    case PortKind::RawTcp: return "tcp";
    case PortKind::Rfc2217: return "rfc2217";
    case PortKind::ModbusTcp: return "modbus-tcp";
    default: return "";
  }
}

bool LooksLikeNetworkName(std::string_view text) { return text.find("://") != std::string_view::npos; }

std::string NetworkPortText(const PortAddress& address) {
  // A parsed host contains a colon only if it is IPv6. The brackets go back on so that the colon
  // before the port stays unambiguous.
  const bool v6 = address.host.find(':') != std::string::npos;
  return std::string(SchemeName(address.kind)) + "://" + (v6 ? "[" + address.host + "]" : address.host) + ":" +
         std::to_string(address.port);
}

ParsedPortName ParsePortName(std::string_view text) {
  const std::string quoted = "'" + Shown(text) + "'";
  if (text.empty()) return Error("the port name is empty");
  // Has to come before the test for '/', which "://" would also satisfy.
  const size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) {
    ParsedPortName r;
    // One slash anywhere makes it a path; whether the device exists is left to the open.
    if (text.find('/') != std::string_view::npos) {
      r.ok = true;
      r.address.kind = PortKind::Device;
      r.address.device = std::string(text);
      return r;
    }
    // At most five characters leaves two digits, so stoi cannot overflow. "com7" and "COM07" both
    // give 7; "COM0" and "COM17" end in the error below.
    if (text.size() > 3 && Lower(text.substr(0, 3)) == "com" && AllDigits(text.substr(3)) && text.size() <= 5) {
      const int n = std::stoi(std::string(text.substr(3)));
      if (n >= 1 && n <= kLastPortNumber) {
        r.ok = true;
        r.address.kind = PortKind::Number;
        r.address.number = n;
        return r;
      }
    }
    return Error(quoted + " is not COM1 to COM16, a device path, tcp://HOST:PORT, rfc2217://HOST:PORT or "
                          "modbus-tcp://HOST:PORT");
  }

  ParsedPortName r;
  const std::string scheme = Lower(text.substr(0, schemeEnd));
  if (scheme == "tcp") r.address.kind = PortKind::RawTcp;
  else if (scheme == "rfc2217") r.address.kind = PortKind::Rfc2217;
  else if (scheme == "modbus-tcp") r.address.kind = PortKind::ModbusTcp;
  else return Error(quoted + ": the scheme is not tcp://, rfc2217:// or modbus-tcp://");

  std::string_view rest = text.substr(schemeEnd + 3);
  std::string_view host;
  std::string_view portText;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return Error(quoted + ": the IPv6 address has no closing ']'");
    // For "[::1]:502" the bracket closes at 4, so the host is the 3 characters "::1" and ":502"
    // remains.
    host = rest.substr(1, close - 1);
    if (!ValidIpv6(host)) return Error(quoted + ": '" + Shown(host) + "' is not an IPv6 address");
    rest = rest.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return Error(quoted + ": the port number is missing (HOST:PORT)");
    portText = rest.substr(1);
  } else {
    // Splits at the last colon: "::1:502" leaves "::1" as the host, whose own colons then bring up
    // the hint about brackets.
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return Error(quoted + ": the port number is missing (HOST:PORT)");
    host = rest.substr(0, colon);
    portText = rest.substr(colon + 1);
    if (host.empty()) return Error(quoted + ": the host is missing (HOST:PORT)");
    if (host.find(':') != std::string_view::npos) {
      return Error(quoted + ": an IPv6 address goes in brackets ([::1]:PORT)");
    }
    if (!ValidHostName(host)) return Error(quoted + ": '" + Shown(host) + "' is not a host name or address");
  }
  if (portText.empty()) return Error(quoted + ": the port number is missing (HOST:PORT)");
  // The order of these tests matters: digits only and at most five of them means stoul sees no
  // more than 99999 and cannot throw. "00502" is accepted as 502.
  if (!AllDigits(portText) || portText.size() > 5 || std::stoul(std::string(portText)) < 1 ||
      std::stoul(std::string(portText)) > 65535) {
    return Error(quoted + ": the port '" + Shown(portText) + "' is not a number from 1 to 65535");
  }
  r.ok = true;
  r.address.host = std::string(host);
  // The range check above ensures that the cast to 16 bits loses nothing.
  r.address.port = static_cast<uint16_t>(std::stoul(std::string(portText)));
  return r;
}

}  // namespace vx340
