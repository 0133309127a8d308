// Port names as a user or a VX340_COMn setting gives them: COM3, a device
// path, tcp://, rfc2217://, modbus-tcp://. The parser never crashes, says
// why it refuses, and an address it takes reads back the same when written
// out again.
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "link/port_name.h"

using namespace vx340;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ParsedPortName p = ParsePortName(text);
  if (!p.ok) {
    FUZZ_CHECK(!p.error.empty());
    FUZZ_CHECK(p.error.find('\n') == std::string::npos);
    if (fuzz::IsValidUtf8(std::string(text))) FUZZ_CHECK(fuzz::IsValidUtf8(p.error));
    return 0;
  }
  const PortAddress& a = p.address;
  switch (a.kind) {
    case PortKind::Number:
      FUZZ_CHECK(a.number >= 1 && a.number <= 16);
      break;
    case PortKind::Device:
      FUZZ_CHECK(!a.device.empty());
      FUZZ_CHECK(!LooksLikeNetworkName(text));
      break;
    default: {
      FUZZ_CHECK(IsNetworkKind(a.kind));
      FUZZ_CHECK(a.port >= 1);
      FUZZ_CHECK(!a.host.empty());
      const ParsedPortName again = ParsePortName(NetworkPortText(a));
      FUZZ_CHECK(again.ok);
      FUZZ_CHECK(again.address.kind == a.kind && again.address.host == a.host && again.address.port == a.port);
      break;
    }
  }
  return 0;
}
