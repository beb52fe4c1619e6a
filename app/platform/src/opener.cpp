#include "app/platform/src/opener.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace kelvro_platform {

namespace {

using kelvro_base::fail;
using kelvro_base::Status;

constexpr std::string_view kBrowserProgram = "xdg-open";

std::string os_error_text(int err) { return std::system_category().message(err); }

// Owns the spawn attributes and file actions until the call is done.
class SpawnSetup {
 public:
  SpawnSetup() {
    if ((error_ = ::posix_spawn_file_actions_init(&actions_)) != 0) return;
    actions_ready_ = true;
    if ((error_ = ::posix_spawnattr_init(&attr_)) != 0) return;
    attr_ready_ = true;
    // The browser is nothing of this process: it reads no input of ours,
    // inherits no descriptor (a journal, a socket) and no blocked or
    // ignored signal, and stays when this process's group ends.
    if ((error_ = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY,
                                                     0)) != 0)
      return;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if ((error_ = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1)) != 0)
      return;
#endif
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#endif
    if ((error_ = ::posix_spawnattr_setsigmask(&attr_, &none)) != 0) return;
    if ((error_ = ::posix_spawnattr_setsigdefault(&attr_, &all)) != 0) return;
    error_ = ::posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnSetup() {
    if (attr_ready_) ::posix_spawnattr_destroy(&attr_);
    if (actions_ready_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0, or the error code of the step that failed.
  int error() const { return error_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ready_ = false;
  bool attr_ready_ = false;
  int error_ = 0;
};

void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the child stays a zombie until this process
    // ends, which is better than failing an open that did happen.
  }
}

}  // namespace

Status<std::string> open_in_browser(const std::string& url) {
  SpawnSetup setup;
  if (setup.error() != 0) return fail(os_error_text(setup.error()));
  std::string program(kBrowserProgram);
  std::string argument = url;
  std::vector<char*> argv = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) return fail(os_error_text(rc));
  reap_in_background(pid);
  return {};
}

}  // namespace kelvro_platform
