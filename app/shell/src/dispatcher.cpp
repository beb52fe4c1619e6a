#include "app/shell/src/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "base/src/crypto.hpp"
#include "base/src/log.hpp"

namespace kelvro_shell {

namespace {

constexpr std::string_view kTarget = "kelvro_shell::commands";

IpcReply refusal(std::string_view text) { return IpcReply{false, std::string(text)}; }

void log_exception(std::string_view what, const std::string& command) {
  kelvro_base::log::error(kTarget, what, {{"command", quoted_command_name(command)}});
}

}  // namespace

CommandDispatcher::CommandDispatcher(std::shared_ptr<AppContext> app, CommandRegistry registry,
                                     DispatcherLimits limits)
    : app_(std::move(app)), registry_(std::move(registry)), limits_(limits) {
  // Never reallocated later: a thread already started is never lost to a
  // failed allocation.
  workers_.reserve(max_workers());
}

CommandDispatcher::~CommandDispatcher() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  has_work_.notify_all();
  for (std::thread& t : workers) t.join();
  // The commands still running on their callers' threads.
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return in_flight_ == 0; });
}

IpcReply CommandDispatcher::execute(const std::string& command, std::string& args_json) {
  IpcReply reply;
  try {
    auto r = registry_.run(*app_, command, args_json);
    reply = r ? IpcReply{true, kelvro_base::dump_compact(*r)} : IpcReply{false, r.error()};
  } catch (const std::exception&) {
    // A command never throws by design; if one does, the page gets an
    // answer and the process goes on (a handle it held is poisoned).
    log_exception("명령 처리 중 예외", command);
    reply = refusal(kCommandInternalErrorText);
  } catch (...) {
    log_exception("명령 처리 중 예외", command);
    reply = refusal(kCommandInternalErrorText);
  }
  kelvro_base::secure_zero(args_json.data(), args_json.size());
  return reply;
}

std::size_t CommandDispatcher::max_workers() const {
  return std::max<std::size_t>(limits_.workers, 1);
}

void CommandDispatcher::finish_one() {
  if (--in_flight_ == 0) idle_.notify_all();
}

void CommandDispatcher::dispatch(std::string command, std::string args_json, IpcDone done) {
  std::string_view refused;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      refused = kNoCommandThreadText;
    } else if (in_flight_ >= limits_.max_in_flight) {
      refused = kTooManyCommandsText;
    } else {
      queue_.push_back(Job{std::move(command), std::move(args_json), std::move(done)});
      ++in_flight_;
      if (queue_.size() > available_ && workers_.size() < max_workers()) {
        try {
          workers_.emplace_back([this] { work(); });
          ++available_;  // before the new thread can take mu_
        } catch (const std::system_error&) {
          // With a worker left, the job waits for it; with none, nothing
          // would ever run it.
          if (workers_.empty()) {
            done = std::move(queue_.back().done);
            kelvro_base::secure_zero(queue_.back().args_json.data(),
                                     queue_.back().args_json.size());
            queue_.pop_back();
            finish_one();
            refused = kNoCommandThreadText;
          }
        }
      }
    }
  }
  if (!refused.empty()) {
    kelvro_base::secure_zero(args_json.data(), args_json.size());
    done(refusal(refused));
    return;
  }
  has_work_.notify_one();
}

IpcReply CommandDispatcher::call(std::string command, std::string args_json) {
  {
    std::lock_guard lock(mu_);
    std::string_view refused;
    if (stopping_) {
      refused = kNoCommandThreadText;
    } else if (in_flight_ >= limits_.max_in_flight) {
      refused = kTooManyCommandsText;
    }
    if (!refused.empty()) {
      kelvro_base::secure_zero(args_json.data(), args_json.size());
      return refusal(refused);
    }
    ++in_flight_;
  }
  IpcReply reply = execute(command, args_json);
  std::lock_guard lock(mu_);
  finish_one();
  return reply;
}

void CommandDispatcher::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    has_work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything accepted has run
    Job job = std::move(queue_.front());
    queue_.pop_front();
    --available_;
    lock.unlock();

    IpcReply reply = execute(job.command, job.args_json);
    try {
      job.done(std::move(reply));
    } catch (...) {
      // The host's callback, not a command: the worker stays for the next.
      log_exception("명령 응답 전달 중 예외", job.command);
    }
    job = Job{};

    lock.lock();
    ++available_;
    finish_one();
  }
}

}  // namespace kelvro_shell
