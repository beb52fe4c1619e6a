/*
 * Turns an exclusive flock on a file in the data directory into an owned object: acquire opens and
 * locks it, and the returned InstanceLock keeps the descriptor until its destructor closes it.
 */
#include "app/platform/src/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvro_platform {

kelvro_base::Result<InstanceLock, std::string> InstanceLock::acquire(
    const std::filesystem::path& dir) {
  const auto path = dir / kInstanceLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return kelvro_base::fail("실행 잠금 파일을 열 수 없습니다(" + path.string() +
                             "): " + std::strerror(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return kelvro_base::fail("Kelvro가 이미 이 데이터 디렉터리(" + dir.string() +
                               ")에서 실행 중입니다");
    }
    return kelvro_base::fail("실행 잠금 실패(" + path.string() + "): " + std::strerror(err));
  }
  return InstanceLock(fd);
}

InstanceLock::~InstanceLock() {
  // A moved-from lock holds -1 and has nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelvro_platform
