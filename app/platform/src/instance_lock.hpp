// One Kelvro per data directory. Two processes on one journal and one
// settings file would each run the scheduler and could trade the same
// artifact twice between them; the journal's own locking only serialises
// writes, it does not stop that. So whichever starts second is refused.
#pragma once

#include <filesystem>
#include <string>

#include "base/src/result.hpp"

namespace kelvro_platform {

inline constexpr const char* kInstanceLockFile = "kelvro.lock";

class InstanceLock {
 public:
  // Takes the lock on "kelvro.lock" in `dir` without waiting. The error is
  // the text to show: another Kelvro holds it, or the file cannot be opened.
  // The lock goes with the process, however it ends.
  static kelvro_base::Result<InstanceLock, std::string> acquire(const std::filesystem::path& dir);

  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace kelvro_platform
