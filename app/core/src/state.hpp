// The cycle state machine: where the engine is within one rebalance cycle.
// Each step of a cycle asks for a named transition; a transition the current
// state does not allow is refused and changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/result.hpp"

namespace kelvro_core {

enum class CoreState : std::uint8_t {
  Idle = 0,     // no cycle in progress
  Poll = 1,     // recovery done, the artifact is being fetched and verified
  Execute = 2,  // orders of a verified artifact are being journaled and placed
  Verify = 3,   // placed orders are being confirmed against fills
  Done = 4,     // the run is confirmed and recorded
};

// Diagnostic name: "Idle", "Poll", "Execute", "Verify", "Done".
std::string_view state_name(CoreState s);

struct TransitionError {
  CoreState from = CoreState::Idle;
  CoreState to = CoreState::Idle;
  // "허용되지 않은 상태 전이: {from} → {to} (S1)"
  std::string display() const;
  friend bool operator==(const TransitionError&, const TransitionError&) = default;
};

class StateMachine {
 public:
  using Step = kelvro_base::Status<TransitionError>;

  CoreState current() const { return state_; }

  Step request_poll();       // Idle -> Poll
  Step poll_to_execute();    // Poll | Verify -> Execute (first execution)
  Step verify_retry();       // Poll | Verify -> Execute (confirmation retry)
  Step execute_to_verify();  // Execute -> Verify
  Step verify_to_done();     // Verify -> Done
  // Any state but Idle -> Idle; the names say which step a cycle is leaving.
  Step poll_to_idle();
  Step execute_to_idle();
  Step verify_to_idle();
  Step done_to_idle();

 private:
  Step into_execute();
  Step into_idle();
  Step move(bool allowed, CoreState to);

  CoreState state_ = CoreState::Idle;
};

}  // namespace kelvro_core
