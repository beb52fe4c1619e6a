/*
 * Finds the user's home and download directories, giving nullopt when there is none to name.
 * query_user_dir runs a helper program with the directory's name as its argument, reads its output
 * through a pipe under a deadline, and accepts the first line if it is an absolute path.
 * download_dir asks it for DOWNLOAD and otherwise falls back to a folder under the home it is
 * given.
 */
#include "app/platform/src/user_dirs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace kelvro_platform {

namespace {

// The longest answer read: a path, not a document.
constexpr std::size_t kMaxAnswer = 4096;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::optional<std::filesystem::path> query_user_dir(std::string_view name,
                                                    const UserDirQuery& query) {
  int fds[2] = {-1, -1};
  // Close-on-exec drops both pipe ends in the child; the dup2 copy on its standard output does not
  // carry the flag and survives.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  int read_end = fds[0];
  int write_end = fds[1];

  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    close_fd(read_end);
    close_fd(write_end);
    return std::nullopt;
  }
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, write_end, STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::string program = query.program;
  std::string argument(name);
  std::vector<char*> argv = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // Closed before reading: while this process holds a write end, the read below would never see
  // end of file.
  close_fd(write_end);
  if (rc != 0) {
    close_fd(read_end);
    return std::nullopt;
  }

  std::string answer;
  bool complete = false;
  const auto deadline = std::chrono::steady_clock::now() + query.timeout;
  while (answer.size() < kMaxAnswer) {
    // Recomputed each turn, so output that trickles in cannot extend the deadline. Less than a
    // millisecond left rounds to 0 and ends the loop.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{read_end, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[512];
    ssize_t n = ::read(read_end, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only end of file makes the answer complete. A timeout, a read error or reaching kMaxAnswer
      // leaves it false, and the child is killed and its answer dropped.
      complete = n == 0;
      break;
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  close_fd(read_end);
  if (!complete) ::kill(pid, SIGKILL);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (!complete || waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;

  // Without a newline, find gives npos and substr takes the whole answer.
  const auto end = answer.find('\n');
  std::string line = answer.substr(0, end);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty() || line.front() != '/') return std::nullopt;
  return std::filesystem::path(line).lexically_normal();
}

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home).lexically_normal();
}

std::optional<std::filesystem::path> download_dir(const std::optional<std::filesystem::path>& home,
                                                  const UserDirQuery& query) {
  auto named = query_user_dir("DOWNLOAD", query);
  // Appending "" forces a trailing slash, so "/home/u" and "/home/u/" compare equal.
  auto same = [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.lexically_normal() / "" == b.lexically_normal() / "";
  };
  // An answer that is the home directory itself, or the root, whose relative path is empty, is not
  // used.
  if (named && !(home && same(*named, *home)) && named->relative_path() != "") return named;
  if (!home) return std::nullopt;
  return *home / "Downloads";
}

}  // namespace kelvro_platform
