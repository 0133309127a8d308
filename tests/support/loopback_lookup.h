#pragma once
// A host lookup for tests (SetHostLookup) that never asks a resolver:
// numeric addresses and "localhost" are answered on the machine, any other
// name is unknown, and every name asked is recorded, so a test that would
// look up an outside name fails here instead of sending a query.
#include <netdb.h>

#include <mutex>
#include <string>
#include <vector>

namespace vx340::testing {

class LoopbackLookup {
 public:
  int operator()(const char* host, const char* service, const addrinfo* hints, addrinfo** result) const {
    const std::string name = host != nullptr ? host : "";
    {
      std::lock_guard<std::mutex> lock(Mutex());
      Asked().push_back(name);
    }
    addrinfo numeric{};
    if (hints != nullptr) numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    if (name == "localhost") return ::getaddrinfo("127.0.0.1", service, &numeric, result);
    // AI_NUMERICHOST: a name is refused at once, nothing is asked.
    const int rc = ::getaddrinfo(host, service, &numeric, result);
    return rc == EAI_NONAME ? EAI_NONAME : rc;
  }
  // The names looked up so far that are neither loopback nor numeric.
  static std::vector<std::string> OutsideNames() {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<std::string> out;
    for (const std::string& n : Asked()) {
      addrinfo hints{};
      hints.ai_flags = AI_NUMERICHOST;
      addrinfo* list = nullptr;
      const bool numeric = ::getaddrinfo(n.c_str(), nullptr, &hints, &list) == 0;
      if (list != nullptr) ::freeaddrinfo(list);
      if (!numeric && n != "localhost") out.push_back(n);
    }
    return out;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Asked() {
    static std::vector<std::string> asked;
    return asked;
  }
};

}  // namespace vx340::testing
