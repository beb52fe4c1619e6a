/*
 * Starts a child with posix_spawn and serves its streams from one poll loop. start() sets up the
 * descriptors and signal attributes and hands the parent's ends to a Process. pump() then does one
 * round of feeding input and collecting output, driven by wait_for_output() with a deadline or by
 * wait() without one. Both outputs are drained together, so a child that fills one pipe is not
 * stuck while the parent reads the other. A positive pid_ means the child has not been reaped yet.
 */
#include "testing/src/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace kelvro_testing {

namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Inherited entries that spec.env replaces are left out first, so the child does not get the same
// name twice. The spec.env entries come last and unfiltered: a name in both env and unset_env ends
// up set.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (spec.env.count(name) != 0) continue;
    if (std::find(spec.unset_env.begin(), spec.unset_env.end(), name) != spec.unset_env.end())
      continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : spec.env) env.push_back(k + "=" + v);
  return env;
}

// The pointers lead into `texts`, which must stay alive and unchanged until the spawn is done. The
// closing null pointer is the end mark that posix_spawn expects.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Owns the spawn attributes and file actions for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

kelvro_base::Result<Process, std::string> Process::start(const ProcessSpec& spec) {
  using kelvro_base::fail;
  if (spec.argv.empty()) return fail(std::string("no program given"));
  std::vector<std::string> argv_text = spec.argv;
  std::vector<std::string> env_text = child_environment(spec);
  std::vector<char*> argv = c_strings(argv_text);
  std::vector<char*> envp = c_strings(env_text);

  Process p;
  // Every descriptor the parent keeps is close-on-exec, so the child holds
  // only its own ends and sees end-of-file as soon as the parent closes.
  int in_pair[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Descriptors start at -1 and close_fd skips those, so this can run after a partial setup.
  auto close_all = [&] {
    for (int* fd :
         {&in_pair[0], &in_pair[1], &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]})
      close_fd(*fd);
  };
  const bool stdin_pipe = spec.stdin_text.has_value() || spec.keep_stdin_open;
  // Standard input is a socket pair so that feeding a child that already
  // ended fails with EPIPE instead of raising SIGPIPE in the test process.
  if (stdin_pipe && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return fail("socketpair: " + std::string(std::strerror(errno)));
  }
  if (spec.capture_output &&
      (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    std::string why = std::strerror(errno);
    close_all();
    return fail("pipe: " + why);
  }

  SpawnSetup setup;
  if (stdin_pipe) {
    // dup2 leaves close-on-exec off on the copy, so the child keeps descriptors 0 to 2 while the
    // originals close at exec.
    posix_spawn_file_actions_adddup2(&setup.actions, in_pair[1], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (spec.capture_output) {
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // A parent that waits for signals with sigwait blocks them, and one that
  // serves HTTP may ignore SIGPIPE; the child starts with neither.
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe_default;
  sigemptyset(&pipe_default);
  sigaddset(&pipe_default, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &pipe_default);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    close_all();
    return fail("cannot start " + spec.argv[0] + ": " + std::strerror(rc));
  }
  // The parent lets go of the child's ends; holding the write ends would keep its own reads from
  // ever reaching end-of-file.
  close_fd(in_pair[1]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  p.pid_ = pid;
  p.in_fd_ = in_pair[0];
  p.out_fd_ = out_pipe[0];
  p.err_fd_ = err_pipe[0];
  p.pending_in_ = spec.stdin_text.value_or("");
  p.keep_stdin_open_ = spec.keep_stdin_open;
  // Without O_NONBLOCK a long stdin_text could block the parent in send() while the child blocks
  // on a full output pipe, and neither would go on.
  if (p.in_fd_ >= 0) ::fcntl(p.in_fd_, F_SETFL, ::fcntl(p.in_fd_, F_GETFL) | O_NONBLOCK);
  // An empty stdin_text thus gives the child end-of-file at once.
  if (p.pending_in_.empty() && !p.keep_stdin_open_) p.close_stdin();
  return p;
}

// The source is left with -1 for its pid and descriptors, so its destructor neither kills the
// child nor closes what the new object now owns.
Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_fd_(std::exchange(o.in_fd_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)),
      pending_in_(std::move(o.pending_in_)),
      in_offset_(o.in_offset_),
      keep_stdin_open_(o.keep_stdin_open_),
      result_(std::move(o.result_)) {}

Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child so that no zombie stays behind.
    wait();
  }
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

// The check matters after wait(): pid_ is -1 then, and kill(-1, sig) would signal every process
// this user may signal.
bool Process::send_signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

void Process::close_stdin() {
  close_fd(in_fd_);
  pending_in_.clear();
  in_offset_ = 0;
}

// True means a round was made, even if a signal merely interrupted it, so callers loop and check
// their own condition again.
bool Process::pump(Clock::time_point deadline) {
  // Standard input is polled only while bytes are left to send; an idle socket is nearly always
  // writable and would turn the loop into a busy one.
  const bool feeding = in_fd_ >= 0 && in_offset_ < pending_in_.size();
  pollfd fds[3];
  nfds_t n = 0;
  if (feeding) fds[n++] = {in_fd_, POLLOUT, 0};
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  int timeout_ms = -1;
  if (deadline != Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Less than a millisecond left rounds down to 0 and counts as passed.
    if (left.count() <= 0) return false;
    // The cap keeps a very long time-out within the range of int.
    timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
  }
  int rc = ::poll(fds, n, timeout_ms);
  if (rc < 0) return errno == EINTR;
  if (rc == 0) return false;
  for (nfds_t i = 0; i < n; ++i) {
    // A hang-up also sets revents, so the read below runs, gets 0 and closes the descriptor.
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == in_fd_) {
      ssize_t sent = ::send(in_fd_, pending_in_.data() + in_offset_,
                            pending_in_.size() - in_offset_, MSG_NOSIGNAL);
      if (sent > 0) {
        in_offset_ += static_cast<std::size_t>(sent);
      } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
        close_stdin();  // the child stopped reading
        continue;
      }
      if (in_offset_ >= pending_in_.size() && !keep_stdin_open_) close_stdin();
      continue;
    }
    const bool is_out = fds[i].fd == out_fd_;
    char buf[4096];
    // One read a round: 10000 waiting bytes need at least three, the rest staying in the pipe
    // until the next poll.
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      (is_out ? result_.out : result_.err).append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close_fd(is_out ? out_fd_ : err_fd_);
    }
  }
  return true;
}

bool Process::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Searches everything read so far, so a text that arrives in two pieces, "rea" and "dy", is
  // found, and one read earlier succeeds without waiting.
  while (result_.out.find(text) == std::string::npos) {
    if (out_fd_ < 0 || !pump(deadline)) return result_.out.find(text) != std::string::npos;
  }
  return true;
}

ProcessResult Process::wait() {
  if (pid_ <= 0) return std::move(result_);
  // From here pump() closes standard input after the last byte. If nothing is left to send, the
  // next line closes it now, since a child waiting for end-of-file would otherwise never finish.
  keep_stdin_open_ = false;
  if (in_offset_ >= pending_in_.size()) close_stdin();
  // The output is drained before waitpid, because a child blocked on a full pipe cannot exit.
  while (pump(Clock::time_point::max())) {
  }
  close_stdin();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Marks the child as reaped, so the destructor and send_signal leave the pid alone; the system
  // may reuse it.
  pid_ = -1;
  // exit(3) gives exit_code 3 and signal 0; a child ended by SIGKILL keeps exit_code -1 and gets
  // signal 9.
  if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return std::move(result_);
}

ProcessResult run_process(const ProcessSpec& spec) {
  auto p = Process::start(spec);
  if (!p) {
    ProcessResult r;
    r.err = p.error();
    return r;
  }
  return p->wait();
}

ProcessResult run_process(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  return run_process(spec);
}

}  // namespace kelvro_testing
