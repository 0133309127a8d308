#pragma once
// Bytes the program holds on the heap right now. Under AddressSanitizer its
// allocator's count (freed blocks waiting in quarantine are not held);
// otherwise glibc's.
#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VX340_HAVE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VX340_HAVE_ASAN 1
#endif
#endif

#ifdef VX340_HAVE_ASAN
// From the sanitizer runtime (g++ ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vx340::testing {

inline size_t HeapInUse() {
#ifdef VX340_HAVE_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace vx340::testing
