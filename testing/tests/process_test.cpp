/*
 * Runs small shell scripts through the process helper and compares exit code, signal and output
 * with what each script must produce. The first test feeds a table of cases to run_process; the
 * Process tests start a child and steer it while it runs, through its standard input or by
 * signals.
 */
#include "testing/src/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using kelvro_testing::Process;
using kelvro_testing::ProcessResult;
using kelvro_testing::ProcessSpec;
using kelvro_testing::run_process;

// The last "sh" becomes $0 in the script, so args begin at $1 and "$@" expands to exactly them.
ProcessSpec sh(const std::string& script, std::vector<std::string> args = {}) {
  ProcessSpec s;
  s.argv = {"/bin/sh", "-c", script, "sh"};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  return s;
}

TEST(RunProcess, CollectsWhatTheProgramDid) {
  ::setenv("KELVRO_T_KEEP", "kept", 1);
  ::setenv("KELVRO_T_GONE", "still here", 1);
  ::setenv("KELVRO_T_REPLACED", "old", 1);
  const std::string big(1 << 20, 'x');  // more than a pipe holds, both ways

  struct Case {
    const char* name;
    ProcessSpec spec;
    ProcessResult want;
  };
  std::vector<Case> cases = {
      {"stdout, stderr and exit code apart",
       sh("printf out; printf err >&2; exit 3"),
       {3, 0, "out", "err"}},
      {"arguments reach the program untouched",
       sh(R"(printf '%s|' "$@")", {"a b", "'c'", "$HOME"}),
       {0, 0, "a b|'c'|$HOME|", ""}},
      {"no input: standard input is empty", sh("cat"), {0, 0, "", ""}},
      {"killed by a signal", sh("kill -9 $$"), {-1, SIGKILL, "", ""}},
  };
  {
    // ${NAME-unset} without a colon gives "unset" only when the variable is absent, so one merely
    // emptied would fail the case.
    ProcessSpec env = sh(R"(printf '%s,%s,%s' "${KELVRO_T_GONE-unset}" "$KELVRO_T_KEEP" )"
                         R"("$KELVRO_T_REPLACED")");
    env.env = {{"KELVRO_T_REPLACED", "new"}};
    env.unset_env = {"KELVRO_T_GONE"};
    cases.push_back(
        {"environment inherited, replaced and removed", env, {0, 0, "unset,kept,new", ""}});
    // cat writes back while it is still reading, so a runner that sent all the input before
    // reading any output would block, and cat with it.
    ProcessSpec input = sh("cat");
    input.stdin_text = big;
    cases.push_back({"standard input fed while output is read", input, {0, 0, big, ""}});
    ProcessSpec quiet = sh("echo out; echo err >&2");
    quiet.capture_output = false;
    cases.push_back({"output not captured", quiet, {0, 0, "", ""}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run_process(c.spec);
    EXPECT_EQ(r.exit_code, c.want.exit_code);
    EXPECT_EQ(r.signal, c.want.signal);
    EXPECT_EQ(r.out.size(), c.want.out.size());
    // Compared as a bool so that a mismatch does not print a megabyte of text.
    EXPECT_TRUE(r.out == c.want.out);
    EXPECT_EQ(r.err, c.want.err);
  }
  ::unsetenv("KELVRO_T_KEEP");
  ::unsetenv("KELVRO_T_GONE");
  ::unsetenv("KELVRO_T_REPLACED");
}

TEST(RunProcess, AProgramThatCannotStartIsReportedNotRun) {
  ProcessResult r = run_process({"/nonexistent/kelvro-no-such-program", "x"});
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.signal, 0);
  // Only the start of the message is compared; the reason after the colon is left open and printed
  // on failure.
  EXPECT_EQ(r.err.rfind("cannot start /nonexistent/kelvro-no-such-program: ", 0), 0u) << r.err;
  EXPECT_FALSE(Process::start(ProcessSpec{}).has_value());
}

TEST(Process, WaitsForOutputWhileStandardInputStaysOpen) {
  ProcessSpec spec = sh("echo ready; cat; echo done");
  spec.stdin_text = "fed\n";
  spec.keep_stdin_open = true;
  auto p = Process::start(spec);
  ASSERT_TRUE(p.has_value()) << p.error();
  ASSERT_TRUE(p->wait_for_output("ready\nfed\n", std::chrono::seconds(10)));
  // cat ends only at end of input, so "done" cannot appear before close_stdin below.
  EXPECT_FALSE(p->wait_for_output("done", std::chrono::milliseconds(50)));  // still reading
  p->close_stdin();
  ProcessResult r = p->wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "ready\nfed\ndone\n");
}

TEST(Process, SignalledOrDroppedChildrenDoNotOutliveTheTest) {
  ProcessSpec spec = sh("sleep 30");
  spec.capture_output = false;
  {
    auto p = Process::start(spec);
    ASSERT_TRUE(p.has_value()) << p.error();
    ASSERT_TRUE(p->send_signal(SIGTERM));
    EXPECT_EQ(p->wait().signal, SIGTERM);
    // Once a child is reaped the system may give its id to another process, so a late signal must
    // be refused.
    EXPECT_FALSE(p->send_signal(SIGTERM));  // reaped
  }
  pid_t pid = -1;
  {
    auto p = Process::start(spec);
    ASSERT_TRUE(p.has_value()) << p.error();
    pid = p->pid();
  }
  // Killed and reaped by the destructor: the id names no process of ours.
  EXPECT_EQ(::kill(pid, 0), -1);
  // A killed child that nobody had reaped would still accept signal 0, so ESRCH shows that both
  // steps happened.
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
