// Runs a program as a child process with extra environment variables and
// collects its exit status and output, for the demo. (Tests have their own
// runner in the shared test library.)
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kelvro_demo {

struct ChildResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  int signal = 0;      // the signal that ended it, if any
  std::string out;
  std::string err;
};

// Environment of this process with `overrides` replacing or adding entries.
inline std::vector<std::string> child_environment(
    const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (overrides.count(name) == 0) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
  return env;
}

// A started child. Everything the child needs is prepared before fork, so
// the child only calls async-signal-safe functions before exec.
class Child {
 public:
  // capture: stdout and stderr go to pipes read by wait(); otherwise both go
  // to /dev/null.
  static std::optional<Child> spawn(const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& env_overrides,
                                    bool capture = true) {
    if (argv.empty()) return std::nullopt;
    std::vector<std::string> env = child_environment(env_overrides);
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int devnull = -1;
    if (capture) {
      if (pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
      if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return std::nullopt;
      }
    } else {
      devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (devnull < 0) return std::nullopt;
    }
    pid_t pid = fork();
    if (pid < 0) {
      if (capture) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
      } else {
        close(devnull);
      }
      return std::nullopt;
    }
    if (pid == 0) {
      int o = capture ? out_pipe[1] : devnull;
      int e = capture ? err_pipe[1] : devnull;
      dup2(o, STDOUT_FILENO);
      dup2(e, STDERR_FILENO);
      int in = open("/dev/null", O_RDONLY);
      if (in >= 0) dup2(in, STDIN_FILENO);
      // Undo a blocked signal mask inherited from a parent that waits for
      // SIGINT/SIGTERM with sigwait.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    Child c;
    c.pid_ = pid;
    if (capture) {
      close(out_pipe[1]);
      close(err_pipe[1]);
      c.out_fd_ = out_pipe[0];
      c.err_fd_ = err_pipe[0];
    } else {
      close(devnull);
    }
    return c;
  }

  Child(Child&& o) noexcept : pid_(o.pid_), out_fd_(o.out_fd_), err_fd_(o.err_fd_) {
    o.pid_ = -1;
    o.out_fd_ = o.err_fd_ = -1;
  }
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
    close_fds();
  }

  pid_t pid() const { return pid_; }

  // Sends a signal to the running child; true when it was sent.
  bool kill_now(int sig = SIGKILL) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

  // Reads the output to its end and reaps the child.
  ChildResult wait() {
    ChildResult r;
    if (pid_ <= 0) return r;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      pollfd fds[2];
      int n = 0;
      if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
      if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
      int rc = poll(fds, static_cast<nfds_t>(n), -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < n; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buf[4096];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        bool is_out = fds[i].fd == out_fd_;
        if (got > 0) {
          (is_out ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          close(fds[i].fd);
          (is_out ? out_fd_ : err_fd_) = -1;
        }
      }
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
  }

 private:
  Child() = default;
  void close_fds() {
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    out_fd_ = err_fd_ = -1;
  }
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// Runs to completion and returns its output.
inline ChildResult run_child(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env_overrides) {
  auto c = Child::spawn(argv, env_overrides);
  if (!c) {
    ChildResult r;
    r.err =
        std::string("cannot start ") + (argv.empty() ? "" : argv[0]) + ": " + std::strerror(errno);
    return r;
  }
  return c->wait();
}

}  // namespace kelvro_demo
