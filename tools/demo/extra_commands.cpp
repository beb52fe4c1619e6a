/*
 * Puts a set of named commands in front of another dispatcher and runs each on a detached thread,
 * so the caller gets its answer through a callback. A name found in the table must first win one
 * of a few slots, while any other name goes to the next dispatcher untouched. The table and the
 * slot counter sit in one shared state that running threads also hold, so a command can outlive
 * the dispatcher.
 */
#include "tools/demo/extra_commands.hpp"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace kelvro_demo {

namespace {

class ExtraCommandDispatcher final : public kelvro_shell::IpcDispatcher {
 public:
  ExtraCommandDispatcher(std::vector<ExtraCommand> commands,
                         std::shared_ptr<kelvro_shell::IpcDispatcher> next)
      : state_(std::make_shared<State>()), next_(std::move(next)) {
    state_->commands = std::move(commands);
  }

  void dispatch(std::string command, std::string args_json, kelvro_shell::IpcDone done) override {
    const ExtraCommand* found = nullptr;
    for (const auto& c : state_->commands) {
      if (c.name == command) found = &c;
    }
    if (!found) {
      next_->dispatch(std::move(command), std::move(args_json), std::move(done));
      return;
    }
    // fetch_add returns the count before this command: with a limit of 4, the fourth reads 3 and
    // runs, the fifth reads 4, gives its slot back and is answered busy.
    if (state_->in_flight.fetch_add(1) >= kExtraCommandsInFlight) {
      state_->in_flight.fetch_sub(1);
      done(kelvro_shell::IpcReply{false, std::string(kExtraCommandsBusy)});
      return;
    }
    // Off the caller's thread, as every command: one may wait for a run
    // in progress. The thread keeps the table alive.
    try {
      // `found` points into the table held by `state`. `done` is copied, not moved, because the
      // catch below still needs it if no thread starts.
      std::thread([state = state_, found, args = std::move(args_json), done] {
        kelvro_shell::IpcReply reply;
        try {
          auto r = found->run(args);
          reply = r ? kelvro_shell::IpcReply{true, kelvro_base::dump_compact(*r)}
                    : kelvro_shell::IpcReply{false, r.error()};
        } catch (...) {
          reply = kelvro_shell::IpcReply{false, std::string(kExtraCommandFailed)};
        }
        // The slot is freed before the answer goes out, so a caller that sends its next command
        // from `done` isn't refused because of this one.
        state->in_flight.fetch_sub(1);
        done(std::move(reply));
      }).detach();
    } catch (const std::system_error&) {
      state_->in_flight.fetch_sub(1);
      done(kelvro_shell::IpcReply{false, std::string(kNoCommandThread)});
    }
  }

 private:
  struct State {
    std::vector<ExtraCommand> commands;
    std::atomic<std::size_t> in_flight{0};
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<kelvro_shell::IpcDispatcher> next_;
};

}  // namespace

std::shared_ptr<kelvro_shell::IpcDispatcher> with_extra_commands(
    std::vector<ExtraCommand> commands, std::shared_ptr<kelvro_shell::IpcDispatcher> next) {
  return std::make_shared<ExtraCommandDispatcher>(std::move(commands), std::move(next));
}

}  // namespace kelvro_demo
