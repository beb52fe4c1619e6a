// Runs a program as a child process: argument vector (no shell), this
// process's environment with entries set or removed, optional standard
// input, and its exit status with everything it wrote to stdout and stderr.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"

namespace kelvro_testing {

struct ProcessSpec {
  std::vector<std::string> argv;           // argv[0] is the program's path
  std::map<std::string, std::string> env;  // set or replaced in the inherited environment
  std::vector<std::string> unset_env;      // names dropped from the inherited environment
  // Written to the child's standard input; without it the child reads
  // /dev/null.
  std::optional<std::string> stdin_text;
  // Keeps standard input a pipe after stdin_text, until close_stdin() or
  // wait(): the child can wait for its end as a "go on" signal.
  bool keep_stdin_open = false;
  // Otherwise stdout and stderr go to /dev/null.
  bool capture_output = true;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  int signal = 0;      // the signal that ended it, if any
  std::string out;
  std::string err;
};

// A started child. Destroying a child that is still running kills it.
class Process {
 public:
  // Fails with a description when the program cannot be started.
  static kelvro_base::Result<Process, std::string> start(const ProcessSpec& spec);

  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // Sends a signal to the running child; true when it was sent.
  bool send_signal(int sig);
  // Ends the child's standard input.
  void close_stdin();
  // Reads stdout until what was read so far contains `text` or `timeout`
  // passes; false on time-out or end of output. What was read stays part
  // of the result of wait().
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout);
  // What the child wrote to stdout so far, as far as wait_for_output read it.
  const std::string& output_so_far() const { return result_.out; }
  // Feeds the rest of stdin_text, reads the output to its end and reaps
  // the child.
  ProcessResult wait();

 private:
  Process() = default;
  // One round of waiting on the pipes; false when there is nothing left to
  // wait on or the deadline passed.
  bool pump(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string pending_in_;
  std::size_t in_offset_ = 0;
  bool keep_stdin_open_ = false;
  ProcessResult result_;
};

// Starts, waits and returns the outcome. A program that cannot be started
// gives exit code -1 and the reason in `err`.
ProcessResult run_process(const ProcessSpec& spec);
ProcessResult run_process(std::vector<std::string> argv,
                          std::map<std::string, std::string> env = {});

}  // namespace kelvro_testing
