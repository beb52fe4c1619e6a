/*
 * Enforces the allowed order of states: Idle, Poll, Execute, Verify, Done and back to Idle, with a
 * way back from Verify to Execute. The named transitions test the current state and go through
 * move, which stores the new state or returns a TransitionError and changes nothing.
 */
#include "app/core/src/state.hpp"

namespace kelvro_core {

std::string_view state_name(CoreState s) {
  switch (s) {
    case CoreState::Idle:
      return "Idle";
    case CoreState::Poll:
      return "Poll";
    case CoreState::Execute:
      return "Execute";
    case CoreState::Verify:
      return "Verify";
    case CoreState::Done:
      return "Done";
  }
  return "Idle";
}

std::string TransitionError::display() const {
  std::string out = "허용되지 않은 상태 전이: ";
  out += state_name(from);
  out += " → ";
  out += state_name(to);
  out += " (S1)";
  return out;
}

StateMachine::Step StateMachine::move(bool allowed, CoreState to) {
  if (!allowed) return kelvro_base::fail(TransitionError{state_, to});
  state_ = to;
  return {};
}

// Shared by poll_to_execute and verify_retry, so either one succeeds from Poll and from Verify.
StateMachine::Step StateMachine::into_execute() {
  return move(state_ == CoreState::Poll || state_ == CoreState::Verify, CoreState::Execute);
}

// Any state but Idle may return to Idle; a second call in a row fails with Idle as both from and
// to.
StateMachine::Step StateMachine::into_idle() {
  return move(state_ != CoreState::Idle, CoreState::Idle);
}

StateMachine::Step StateMachine::request_poll() {
  return move(state_ == CoreState::Idle, CoreState::Poll);
}
StateMachine::Step StateMachine::poll_to_execute() { return into_execute(); }
StateMachine::Step StateMachine::verify_retry() { return into_execute(); }
StateMachine::Step StateMachine::execute_to_verify() {
  return move(state_ == CoreState::Execute, CoreState::Verify);
}
StateMachine::Step StateMachine::verify_to_done() {
  return move(state_ == CoreState::Verify, CoreState::Done);
}
StateMachine::Step StateMachine::poll_to_idle() { return into_idle(); }
StateMachine::Step StateMachine::execute_to_idle() { return into_idle(); }
StateMachine::Step StateMachine::verify_to_idle() { return into_idle(); }
StateMachine::Step StateMachine::done_to_idle() { return into_idle(); }

}  // namespace kelvro_core
