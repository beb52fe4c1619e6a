// Finding copies of a secret in this process's memory, as someone who can
// read the process (a core dump, a debugger, /proc/PID/mem) would: every
// writable mapping is read through /proc/self/mem. Meaningful only in a
// plain build; a sanitizer's shadow memory and quarantined blocks make it
// useless there.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvro_testing {

// How many times `needle` occurs in writable memory, `needle`'s own bytes
// not counted. The scan's own buffer is zeroed before it is unmapped.
std::size_t copies_in_memory(std::string_view needle);

// True in an AddressSanitizer or ThreadSanitizer build, where the scan
// means nothing.
constexpr bool memory_scan_is_meaningless() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

}  // namespace kelvro_testing
