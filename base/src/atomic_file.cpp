/*
 * Replaces a file's content by filling a temporary beside it and renaming that into place. An
 * AtomicFile owns one descriptor and one temporary name: create sets both, write appends, and
 * commit gives both up. A failure in write or commit runs discard before the error is returned, so
 * the object is then spent. write_file_atomically makes the three calls in order.
 */
#include "base/src/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelvro_base {

namespace fs = std::filesystem;

std::string FileWriteError::reason() const { return std::strerror(error_number); }

std::string FileWriteError::display() const {
  const char* text = "";
  switch (step) {
    case Step::Create:
      text = "임시 파일을 만들 수 없음";
      break;
    case Step::Write:
      text = "임시 파일에 쓸 수 없음";
      break;
    case Step::Mode:
      text = "파일 권한을 정할 수 없음";
      break;
    case Step::Sync:
      text = "임시 파일을 디스크에 쓸 수 없음";
      break;
    case Step::Rename:
      text = "파일을 바꿔 넣을 수 없음";
      break;
  }
  return std::string(text) + ": " + reason();
}

namespace {

tl::unexpected<FileWriteError> failure(FileWriteError::Step step, int err) {
  return fail(FileWriteError{step, err});
}

}  // namespace

Result<AtomicFile, FileWriteError> AtomicFile::create(const fs::path& target) {
  std::string name = target.string() + ".tmp-XXXXXX";
  // mkostemp opens with O_CREAT|O_EXCL and mode 0600: an entry already under
  // the name (a link included) is never opened, another name is drawn.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return failure(FileWriteError::Step::Create, errno);
  return AtomicFile(fd, fs::path(std::move(name)), target);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(other.fd_), temp_(std::move(other.temp_)), target_(std::move(other.target_)) {
  // Without this the source's destructor would close and unlink what the new owner still uses. A
  // moved-from path has no promised value, hence the explicit clear.
  other.fd_ = -1;
  other.temp_.clear();
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  // Resetting both fields makes a repeated call harmless, as when the destructor follows a failed
  // commit.
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Status<FileWriteError> AtomicFile::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink inside discard may overwrite errno.
      const int err = errno;
      discard();
      return failure(FileWriteError::Step::Write, err);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status<FileWriteError> AtomicFile::commit(mode_t mode) {
  const auto abandon = [this](FileWriteError::Step step, int err) {
    discard();
    return failure(step, err);
  };
  // A failed write or an earlier commit leaves fd_ at -1 and ends here.
  if (fd_ < 0) return abandon(FileWriteError::Step::Write, EBADF);
  // Mode and content are settled before the rename, so the target's name does not show a file with
  // a provisional mode or unflushed data.
  if (::fchmod(fd_, mode) != 0) return abandon(FileWriteError::Step::Mode, errno);
  if (::fsync(fd_) != 0) return abandon(FileWriteError::Step::Sync, errno);
  // close reports a delayed write error of some file systems.
  const int closed = ::close(fd_);
  // Cleared before the result is checked, so discard cannot close a number that another open file
  // may have taken.
  fd_ = -1;
  if (closed != 0) return abandon(FileWriteError::Step::Sync, errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0)
    return abandon(FileWriteError::Step::Rename, errno);
  temp_.clear();
  fs::path dir = target_.parent_path();
  // A bare name such as "a.conf" has an empty parent, which open would refuse.
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status<FileWriteError> write_file_atomically(const fs::path& target, std::string_view content,
                                             mode_t mode) {
  auto file = AtomicFile::create(target);
  if (!file) return fail(file.error());
  if (auto ok = file->write(content); !ok) return ok;
  return file->commit(mode);
}

}  // namespace kelvro_base
