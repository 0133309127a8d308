#include "commission/address.h"

#include <set>
#include <sstream>

#include "module/unlock.h"

namespace vx340::commission {

std::string AddressRefusal(unsigned address) {
  if (IsModuleAddress(address)) return {};
  const std::string a = "address " + std::to_string(address);
  if (address == 0) return a + " is the broadcast address, which every module on the line obeys";
  if (address <= 255) return a + " is reserved, no module's address";
  return a + " does not fit a frame";
}

std::vector<unsigned> ParseAddressList(const std::string& text, std::string* error) {
  std::string why;
  std::vector<unsigned> list;
  std::set<unsigned> seen;
  const auto number = [&why](const std::string& t) -> unsigned {
    const auto v = ParseSettingNumber(t, 247);
    if (v && *v >= 1) return static_cast<unsigned>(*v);
    if (why.empty()) {
      why = "'" + t + "' is not an address from 1 to 247";
      const auto any = ParseSettingNumber(t, 0xFFFF);
      if (any && *any <= 255) why += " (" + AddressRefusal(*any) + ")";
    }
    return 0;
  };
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, ',')) parts.push_back(part);
  if (!text.empty() && text.back() == ',') parts.push_back("");
  for (const std::string& p : parts) {
    const size_t dash = p.find('-');
    const unsigned first = number(p.substr(0, dash));
    const unsigned last = dash == std::string::npos ? first : number(p.substr(dash + 1));
    if (!why.empty()) break;
    if (last < first) {
      why = "the range " + p + " runs backwards";
      break;
    }
    for (unsigned a = first; a <= last && why.empty(); ++a) {
      if (!seen.insert(a).second) why = "names address " + std::to_string(a) + " twice";
      list.push_back(a);
    }
    if (!why.empty()) break;
  }
  if (why.empty() && list.empty()) why = "names no address";
  if (!why.empty()) list.clear();
  if (error != nullptr) *error = why;
  return list;
}

}  // namespace vx340::commission
