/*
 * Runs the state machine's operations from each of its states and checks every outcome against a
 * hand-written table. An operation is held as a member function pointer, which serves both to call
 * it and to identify it. For each pair a helper walks a new machine into the start state, then the
 * result and the state afterwards are compared with the expected target. Shorter tests fix the
 * error text, one full run, and the state numbers that the helper counts on.
 */
#include "app/core/src/state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using kelvro_core::CoreState;
using kelvro_core::StateMachine;
using kelvro_core::TransitionError;
using Op = StateMachine::Step (StateMachine::*)();

struct NamedOp {
  const char* name;
  Op op;
};

const NamedOp kRequestPoll{"request_poll", &StateMachine::request_poll};
const NamedOp kPollToExecute{"poll_to_execute", &StateMachine::poll_to_execute};
const NamedOp kVerifyRetry{"verify_retry", &StateMachine::verify_retry};
const NamedOp kExecuteToVerify{"execute_to_verify", &StateMachine::execute_to_verify};
const NamedOp kVerifyToDone{"verify_to_done", &StateMachine::verify_to_done};
const NamedOp kPollToIdle{"poll_to_idle", &StateMachine::poll_to_idle};
const NamedOp kExecuteToIdle{"execute_to_idle", &StateMachine::execute_to_idle};
const NamedOp kVerifyToIdle{"verify_to_idle", &StateMachine::verify_to_idle};
const NamedOp kDoneToIdle{"done_to_idle", &StateMachine::done_to_idle};

// These entries are copies at other addresses than the constants above, so compare op, not
// pointers to NamedOp. An operation left out here is not tried by the table test.
const std::vector<NamedOp> kAllOps = {kRequestPoll,     kPollToExecute, kVerifyRetry,
                                      kExecuteToVerify, kVerifyToDone,  kPollToIdle,
                                      kExecuteToIdle,   kVerifyToIdle,  kDoneToIdle};

// Drives a new machine into `s` along the allowed path.
StateMachine machine_in(CoreState s) {
  StateMachine m;
  // Step i leads out of the state numbered i, so a state's number is also its count of steps: Idle
  // (0) takes none, Verify (3) the first three, Done (4) all four. A higher number would index
  // past the end.
  const std::vector<Op> path = {&StateMachine::request_poll, &StateMachine::poll_to_execute,
                                &StateMachine::execute_to_verify, &StateMachine::verify_to_done};
  for (int i = 0; i < static_cast<int>(s); ++i) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a machine.
    EXPECT_TRUE((m.*path[i])().has_value());
  }
  EXPECT_EQ(m.current(), s);
  return m;
}

// The target state each operation asks for.
CoreState target_of(Op op) {
  if (op == &StateMachine::request_poll) return CoreState::Poll;
  if (op == &StateMachine::poll_to_execute || op == &StateMachine::verify_retry)
    return CoreState::Execute;
  if (op == &StateMachine::execute_to_verify) return CoreState::Verify;
  if (op == &StateMachine::verify_to_done) return CoreState::Done;
  // What is left are the four operations to Idle. A new operation with another target needs its
  // own line above, or the test will expect Idle.
  return CoreState::Idle;
}

struct Row {
  CoreState from;
  std::vector<const NamedOp*> allowed;
};

// Every (state, operation) pair: the listed operations move to their target,
// every other one is refused with (current state, target) and changes nothing.
TEST(StateMachineTable, EveryStateAgainstEveryOperation) {
  // The target decides, not the state in an operation's name: from Poll, verify_retry is allowed
  // just like poll_to_execute, since both ask for Execute. The operations to Idle work from the
  // other four states but not from Idle itself.
  const std::vector<Row> rows = {
      {CoreState::Idle, {&kRequestPoll}},
      {CoreState::Poll,
       {&kPollToExecute, &kVerifyRetry, &kPollToIdle, &kExecuteToIdle, &kVerifyToIdle,
        &kDoneToIdle}},
      {CoreState::Execute,
       {&kExecuteToVerify, &kPollToIdle, &kExecuteToIdle, &kVerifyToIdle, &kDoneToIdle}},
      {CoreState::Verify,
       {&kVerifyToDone, &kPollToExecute, &kVerifyRetry, &kPollToIdle, &kExecuteToIdle,
        &kVerifyToIdle, &kDoneToIdle}},
      {CoreState::Done, {&kPollToIdle, &kExecuteToIdle, &kVerifyToIdle, &kDoneToIdle}},
  };
  for (const Row& row : rows) {
    for (const NamedOp& op : kAllOps) {
      bool allowed = false;
      for (const NamedOp* a : row.allowed) allowed = allowed || a->op == op.op;
      // A new machine per pair, since an allowed operation would move a shared one and spoil the
      // next start state.
      StateMachine m = machine_in(row.from);
      auto r = (m.*op.op)();
      SCOPED_TRACE(std::string(kelvro_core::state_name(row.from)) + " " + op.name);
      if (allowed) {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(m.current(), target_of(op.op));
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), (TransitionError{row.from, target_of(op.op)}));
        EXPECT_EQ(m.current(), row.from);
      }
    }
  }
}

TEST(StateMachine, NewMachineIsIdleAndRefusesExecuteToVerifyWithItsText) {
  StateMachine m;
  EXPECT_EQ(m.current(), CoreState::Idle);
  auto r = m.execute_to_verify();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().from, CoreState::Idle);
  EXPECT_EQ(r.error().to, CoreState::Verify);
  EXPECT_EQ(r.error().display(), "허용되지 않은 상태 전이: Idle → Verify (S1)");
}

TEST(StateMachine, SecondRequestPollIsRefusedPollToPoll) {
  StateMachine m;
  ASSERT_TRUE(m.request_poll().has_value());
  auto r = m.request_poll();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "허용되지 않은 상태 전이: Poll → Poll (S1)");
}

// verify_retry leads back to Execute, so execute_to_verify has to run a second time before
// verify_to_done is allowed.
TEST(StateMachine, ExecutedRunPathWithOneRetry) {
  StateMachine m;
  for (Op op : {&StateMachine::request_poll, &StateMachine::poll_to_execute,
                &StateMachine::execute_to_verify, &StateMachine::verify_retry,
                &StateMachine::execute_to_verify, &StateMachine::verify_to_done,
                &StateMachine::done_to_idle}) {
    ASSERT_TRUE((m.*op)().has_value());
  }
  EXPECT_EQ(m.current(), CoreState::Idle);
}

TEST(StateMachine, NamesAndNumericOrder) {
  const std::vector<std::pair<CoreState, const char*>> rows = {{CoreState::Idle, "Idle"},
                                                               {CoreState::Poll, "Poll"},
                                                               {CoreState::Execute, "Execute"},
                                                               {CoreState::Verify, "Verify"},
                                                               {CoreState::Done, "Done"}};
  // The row index is the expected number; machine_in relies on these values for its count of
  // steps.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(static_cast<int>(rows[i].first), static_cast<int>(i));
    EXPECT_EQ(kelvro_core::state_name(rows[i].first), rows[i].second);
  }
  EXPECT_EQ(sizeof(CoreState), 1u);
}

}  // namespace
