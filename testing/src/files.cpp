/*
 * Copies whole files through binary streams, so bytes pass unchanged, and reads permission bits
 * with lstat.
 */
#include "testing/src/files.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace kelvro_testing {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  // A failed lstat of whatever cause gives 07777; a 0600 file gives 0600.
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

}  // namespace kelvro_testing
