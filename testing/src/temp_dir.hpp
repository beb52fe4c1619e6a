// A fresh temporary directory, removed with everything in it when the object
// goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvro_testing {

class TempDir {
 public:
  // Disk: under the system temporary directory (TMPDIR).
  // Memory: under /dev/shm when TMPDIR is not set and /dev/shm is writable,
  // so that journal commits, which sync to disk, cost nothing.
  enum class Medium { Disk, Memory };

  // Throws std::runtime_error when no directory can be made: the calling
  // test fails with that message.
  explicit TempDir(std::string_view prefix = "kelvro-test", Medium medium = Medium::Disk);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kelvro_testing
