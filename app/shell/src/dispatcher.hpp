// The one dispatcher of the application's commands, for the window and the
// bridge alike: a fixed number of worker threads for the calls that must not
// block their caller (the window's), the caller's own thread for those that
// may (the bridge's, which runs each request on a worker of its own), and one
// bound on the commands in flight either way. Every command runs through the
// registry, and an exception out of a handler becomes an error answer, so a
// bug in one command never takes the process or a worker down.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/shell/src/app_context.hpp"
#include "app/shell/src/command_registry.hpp"
#include "app/shell/src/ipc.hpp"

namespace kelvro_shell {

// The answer to a command beyond the bound.
inline constexpr std::string_view kTooManyCommandsText =
    "처리 중인 명령이 너무 많습니다 — 잠시 후 다시 시도하세요";
// The answer to a command whose handler threw.
inline constexpr std::string_view kCommandInternalErrorText =
    "명령 처리 중 내부 오류가 발생했습니다";
// The answer to a command no thread can be had for.
inline constexpr std::string_view kNoCommandThreadText =
    "명령을 처리할 스레드를 시작하지 못했습니다";

struct DispatcherLimits {
  // Worker threads for dispatched commands (at least one), started as calls
  // need them. A handful suffices: the state poll never waits for the
  // engine, and the commands that do wait (a run, a portfolio during a run,
  // the sign-in in the browser) come one or two at a time from the page.
  std::size_t workers = 8;
  // Commands accepted and not yet answered, whichever way they came (waiting
  // for a worker, on a worker, on a caller's thread). Each one beyond is
  // answered at once with kTooManyCommandsText, so a stuck engine never
  // piles up work without end.
  std::size_t max_in_flight = 64;
};

class CommandDispatcher final : public IpcDispatcher {
 public:
  explicit CommandDispatcher(std::shared_ptr<AppContext> app,
                             CommandRegistry registry = CommandRegistry(),
                             DispatcherLimits limits = DispatcherLimits());
  // Answers every command it accepted (those still waiting run first), then
  // returns. Must not run on one of its own workers (from a `done`).
  ~CommandDispatcher() override;
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  // `done` runs on a worker; a refusal (beyond the bound, no thread) is
  // answered at once on the caller's thread.
  void dispatch(std::string command, std::string args_json, IpcDone done) override;
  // Runs the command on the calling thread, under the same bound.
  IpcReply call(std::string command, std::string args_json) override;

 private:
  struct Job {
    std::string command;
    std::string args_json;
    IpcDone done;
  };

  // The registry's answer as the page gets it; the argument text (which may
  // hold a key or a token) is wiped afterwards.
  IpcReply execute(const std::string& command, std::string& args_json);
  void work();
  void finish_one();  // with mu_ held
  std::size_t max_workers() const;

  std::shared_ptr<AppContext> app_;
  const CommandRegistry registry_;
  const DispatcherLimits limits_;

  std::mutex mu_;
  std::condition_variable has_work_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  std::vector<std::thread> workers_;
  std::size_t available_ = 0;  // workers waiting for a job, or about to
  std::size_t in_flight_ = 0;
  bool stopping_ = false;
};

}  // namespace kelvro_shell
