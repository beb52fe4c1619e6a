// Replacing a file's content in one step, safely: the new content goes into
// a temporary file that is created fresh beside the target (never an entry
// that already exists, so a symbolic link or a left-over file planted under
// a temporary name is never written through), is flushed to disk, gets its
// mode, and is renamed over the target; the directory is then flushed so the
// rename survives a power cut. A reader sees the old file or the new one,
// whole. Every writer of settings, login items, identifiers and updates goes
// through here, so they all share the same safety.
//
// The temporary is named after the target ("<name>.tmp-XXXXXX", six random
// characters) and removed again on every failure.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/src/result.hpp"

namespace kelvro_base {

struct FileWriteError {
  enum class Step {
    Create,  // the temporary could not be created
    Write,   // writing to it failed
    Mode,    // its mode could not be set
    Sync,    // flushing it to disk (or closing it) failed
    Rename,  // it could not be renamed over the target
  };
  Step step = Step::Create;
  int error_number = 0;  // errno of the failed call

  // The system's text for the error number alone.
  std::string reason() const;
  // The step's fixed text, then the reason: "임시 파일을 만들 수 없음: …".
  std::string display() const;
};

// A temporary beside `target` that becomes the target on commit; removed
// when it is dropped uncommitted.
class AtomicFile {
 public:
  // Creates the temporary with mode 0600 (O_CREAT|O_EXCL, close-on-exec),
  // so nobody else can read or run it before it is committed.
  static Result<AtomicFile, FileWriteError> create(const std::filesystem::path& target);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Appends all of `data`, retrying short writes.
  Status<FileWriteError> write(std::string_view data);
  // The temporary's descriptor, for reading back what was written.
  int fd() const { return fd_; }
  const std::filesystem::path& temporary_path() const { return temp_; }

  // Sets `mode` exactly (whatever the umask), flushes and closes the file,
  // renames it over the target and flushes the directory. A failure of that
  // last flush is not reported: the rename, which readers already see, is
  // not undone by it. After a failure the temporary is gone.
  Status<FileWriteError> commit(mode_t mode);

 private:
  AtomicFile(int fd, std::filesystem::path temp, std::filesystem::path target)
      : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}
  void discard() noexcept;

  int fd_ = -1;
  std::filesystem::path temp_;  // empty once committed or discarded
  std::filesystem::path target_;
};

// The whole sequence for content in memory.
Status<FileWriteError> write_file_atomically(const std::filesystem::path& target,
                                             std::string_view content, mode_t mode);

}  // namespace kelvro_base
