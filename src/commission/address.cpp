#include "commission/address.h"

namespace vx340::commission {

std::string AddressRefusal(unsigned address) {
  if (IsModuleAddress(address)) return {};
  const std::string a = "address " + std::to_string(address);
  if (address == 0) return a + " is the broadcast address, which every module on the line obeys";
  if (address <= 255) return a + " is reserved, no module's address";
  return a + " does not fit a frame";
}

}  // namespace vx340::commission
