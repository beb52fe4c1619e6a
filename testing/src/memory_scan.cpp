/*
 * Walks the read-write mappings listed in /proc/self/maps, reads them through /proc/self/mem in
 * steps of 1 MiB and counts the matches.
 */
#include "testing/src/memory_scan.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "base/src/crypto.hpp"

namespace kelvro_testing {

std::size_t copies_in_memory(std::string_view needle) {
  std::ifstream maps("/proc/self/maps");
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) return 0;
  constexpr std::size_t kChunk = 1 << 20;
  // Mapped apart from the heap, and skipped by the scan: what it reads
  // would otherwise count as copies.
  void* scratch = ::mmap(nullptr, kChunk + needle.size(), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (scratch == MAP_FAILED) {
    ::close(mem);
    return 0;
  }
  char* buf = static_cast<char*>(scratch);
  const auto own = reinterpret_cast<std::uintptr_t>(needle.data());
  std::size_t found = 0;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    const auto dash = range.find('-');
    const std::uintptr_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (begin == reinterpret_cast<std::uintptr_t>(scratch)) continue;
    for (std::uintptr_t at = begin; at < end; at += kChunk) {
      // Reads past the step by the needle's length, so a match that straddles two steps is seen
      // whole. The `i < kChunk` test below leaves a match starting in that extra part to the next
      // step, which keeps it from being counted twice.
      const std::size_t want = std::min<std::uintptr_t>(kChunk + needle.size(), end - at);
      const auto got = ::pread(mem, buf, want, static_cast<off_t>(at));
      if (got <= 0) break;
      const std::string_view text(buf, static_cast<std::size_t>(got));
      // Moving on by one byte counts overlapping matches too: "aa" occurs twice in "aaa".
      for (std::size_t i = text.find(needle); i != std::string_view::npos && i < kChunk;
           i = text.find(needle, i + 1)) {
        // The caller's own bytes are told apart by address, not by content.
        if (at + i != own) ++found;
      }
    }
  }
  kelvro_base::secure_zero(buf, kChunk + needle.size());
  ::munmap(scratch, kChunk + needle.size());
  ::close(mem);
  return found;
}

}  // namespace kelvro_testing
