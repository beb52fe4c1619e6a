// The dispatcher between the hosts and the command registry: commands off
// the caller's thread on a fixed number of workers, the bridge's calls on its
// own thread, one bound on what is in flight either way, and an exception in
// a command answered as an error instead of taking a thread down.
#include "app/shell/src/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/shell/src/keyring.hpp"
#include "app/shell/tests/support/scripted_deps.hpp"
#include "testing/src/temp_dir.hpp"

namespace kelvro_shell {
namespace {

using namespace std::chrono_literals;
using kelvro_platform::MemoryKeyring;

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_shared<AppContext>();
    app->env.data_dir = [this]() -> kelvro_base::Result<std::filesystem::path, ShellError> {
      return dir.path();
    };
    app->env.deps = shell_test::scripted_deps(std::make_shared<MemoryKeyring>(),
                                              std::make_shared<kelvro_testing::ScriptedHttp>(),
                                              kelvro_testing::ScriptedTransport());
    app->core = std::make_shared<CoreHandle>();
    app->scheduler = std::make_shared<Scheduler>(false, std::nullopt);
    app->runs = std::make_shared<RunService>();
  }

  // Holds the engine as a run in progress does: get_portfolio waits for it.
  void hold_engine() {
    auto r = app->core->lock();
    ASSERT_TRUE(r);
    held.emplace(std::move(*r));
  }

  // A registry with the application's commands and one of the test's.
  static CommandRegistry with(CommandEntry extra) {
    CommandRegistry registry;
    EXPECT_TRUE(registry.add(std::move(extra)));
    return registry;
  }

  kelvro_testing::TempDir dir;
  std::shared_ptr<AppContext> app;
  std::optional<CoreHandle::Guard> held;
};

TEST_F(DispatcherTest, DispatchRunsOffTheCallersThreadAndAnswersStateWhileTheEngineIsBusy) {
  CommandDispatcher dispatcher(app);
  hold_engine();

  std::promise<std::pair<IpcReply, std::thread::id>> portfolio;
  dispatcher.dispatch("get_portfolio", "", [&](IpcReply r) {
    portfolio.set_value({std::move(r), std::this_thread::get_id()});
  });
  std::promise<IpcReply> state;
  dispatcher.dispatch("get_app_state", "", [&](IpcReply r) { state.set_value(std::move(r)); });

  auto state_future = state.get_future();
  ASSERT_EQ(state_future.wait_for(2s), std::future_status::ready);
  const IpcReply s = state_future.get();
  EXPECT_TRUE(s.ok);
  EXPECT_NE(s.body.find(R"("state":"running")"), std::string::npos) << s.body;

  auto portfolio_future = portfolio.get_future();
  EXPECT_EQ(portfolio_future.wait_for(100ms), std::future_status::timeout);  // waits for the run
  held.reset();                                                              // the run is over
  ASSERT_EQ(portfolio_future.wait_for(2s), std::future_status::ready);
  const auto [reply, thread] = portfolio_future.get();
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, RefusesCommandsBeyondItsLimitInsteadOfQueueingWithoutEnd) {
  auto dispatcher =
      std::make_unique<CommandDispatcher>(app, CommandRegistry(), DispatcherLimits{8, 2});
  hold_engine();
  std::atomic<int> answered{0};
  std::vector<IpcReply> refused;
  std::mutex mu;
  for (int i = 0; i < 3; ++i) {
    dispatcher->dispatch("get_portfolio", "", [&](IpcReply r) {
      if (!r.ok && r.body.find("너무 많습니다") != std::string::npos) {
        std::lock_guard lock(mu);
        refused.push_back(r);
      }
      ++answered;
    });
  }
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].body, kTooManyCommandsText);
  held.reset();
  dispatcher.reset();  // waits for the two that ran
  EXPECT_EQ(answered.load(), 3);
}

TEST_F(DispatcherTest, CommandsBeyondItsWorkersWaitTheirTurnOnTheSameThreads) {
  auto dispatcher =
      std::make_unique<CommandDispatcher>(app, CommandRegistry(), DispatcherLimits{1, 8});
  hold_engine();
  std::mutex mu;
  std::vector<std::string> order;
  std::set<std::thread::id> threads;
  auto record = [&](std::string what) {
    return [&, what](IpcReply) {
      std::lock_guard lock(mu);
      order.push_back(what);
      threads.insert(std::this_thread::get_id());
    };
  };
  dispatcher->dispatch("get_portfolio", "", record("portfolio"));
  std::promise<void> state_done;
  dispatcher->dispatch("get_app_state", "", [&](IpcReply r) {
    record("state")(std::move(r));
    state_done.set_value();
  });
  dispatcher->dispatch("get_positions", "", record("positions"));

  // The one worker waits for the engine; the state poll waits for the worker.
  auto state = state_done.get_future();
  EXPECT_EQ(state.wait_for(200ms), std::future_status::timeout);
  held.reset();
  ASSERT_EQ(state.wait_for(2s), std::future_status::ready);
  dispatcher.reset();  // answers what is still waiting, then returns
  EXPECT_EQ(order, (std::vector<std::string>{"portfolio", "state", "positions"}));
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(DispatcherTest, CallRunsOnTheCallersThreadUnderTheSameBound) {
  std::mutex mu;
  std::vector<std::thread::id> ran_on;
  auto dispatcher =
      std::make_unique<CommandDispatcher>(app,
                                          with({"where",
                                                {},
                                                [&](AppContext&, CommandArgs&) -> CommandResult {
                                                  std::lock_guard lock(mu);
                                                  ran_on.push_back(std::this_thread::get_id());
                                                  return kelvro_base::OrderedJson("here");
                                                }}),
                                          DispatcherLimits{4, 1});

  const IpcReply first = dispatcher->call("where", "{}");
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.body, R"("here")");
  ASSERT_EQ(ran_on.size(), 1u);
  EXPECT_EQ(ran_on[0], std::this_thread::get_id());

  // The registry's texts, as through dispatch.
  const IpcReply unknown = dispatcher->call("nothing_such", "");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.body, "알 수 없는 명령: nothing_such");

  // One command in flight on a worker fills the bound for calls too.
  hold_engine();
  std::promise<IpcReply> portfolio;
  dispatcher->dispatch("get_portfolio", "", [&](IpcReply r) { portfolio.set_value(std::move(r)); });
  const IpcReply refused = dispatcher->call("where", "{}");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, kTooManyCommandsText);
  EXPECT_EQ(ran_on.size(), 1u);
  held.reset();
  auto answered = portfolio.get_future();
  ASSERT_EQ(answered.wait_for(2s), std::future_status::ready);
  answered.get();
  // Once the worker has let go of it, the bound has room again.
  IpcReply again;
  for (int i = 0; i < 200; ++i) {
    again = dispatcher->call("where", "{}");
    if (again.ok) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(again.ok) << again.body;
}

TEST_F(DispatcherTest, AThrowingCommandIsAnsweredAsAnInternalErrorAndTheWorkerStays) {
  CommandRegistry registry;
  ASSERT_TRUE(registry.add({"throws", {}, [](AppContext&, CommandArgs&) -> CommandResult {
                              throw std::runtime_error("boom");
                            }}));
  ASSERT_TRUE(registry.add(
      {"throws_anything", {}, [](AppContext&, CommandArgs&) -> CommandResult { throw 42; }}));
  ASSERT_TRUE(registry.add({"undeclared", {}, [](AppContext&, CommandArgs& args) -> CommandResult {
                              return kelvro_base::OrderedJson(args.boolean("flag"));
                            }}));
  CommandDispatcher dispatcher(app, std::move(registry), DispatcherLimits{1, 8});

  for (const char* command : {"throws", "throws_anything", "undeclared"}) {
    SCOPED_TRACE(command);
    std::promise<IpcReply> reply;
    dispatcher.dispatch(command, "{}", [&](IpcReply r) { reply.set_value(std::move(r)); });
    auto answered = reply.get_future();
    ASSERT_EQ(answered.wait_for(2s), std::future_status::ready);
    const IpcReply r = answered.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, kCommandInternalErrorText);

    const IpcReply called = dispatcher.call(command, "{}");
    EXPECT_FALSE(called.ok);
    EXPECT_EQ(called.body, kCommandInternalErrorText);
  }

  // The one worker is still there for the next command.
  std::promise<IpcReply> next;
  dispatcher.dispatch("get_app_state", "", [&](IpcReply r) { next.set_value(std::move(r)); });
  auto answered = next.get_future();
  ASSERT_EQ(answered.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(answered.get().ok);
}

TEST_F(DispatcherTest, ACallbackThatThrowsDoesNotCostAWorker) {
  CommandDispatcher dispatcher(app, CommandRegistry(), DispatcherLimits{1, 8});
  dispatcher.dispatch("get_app_state", "", [](IpcReply) { throw std::runtime_error("host"); });
  std::promise<IpcReply> next;
  dispatcher.dispatch("get_app_state", "", [&](IpcReply r) { next.set_value(std::move(r)); });
  auto answered = next.get_future();
  ASSERT_EQ(answered.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(answered.get().ok);
}

// A dispatcher that only dispatches: the default call waits for its answer.
class ThreadedOnly final : public IpcDispatcher {
 public:
  void dispatch(std::string command, std::string args_json, IpcDone done) override {
    std::thread([command, args_json, done] {
      std::this_thread::sleep_for(20ms);
      done(IpcReply{true, "[\"" + command + "\"," + args_json + "]"});
    }).detach();
  }
};

TEST(IpcDispatcherCall, WithoutAThreadOfItsOwnWaitsForTheDispatchedAnswer) {
  ThreadedOnly dispatcher;
  const IpcReply reply = dispatcher.call("echo", "1");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.body, R"(["echo",1])");
}

}  // namespace
}  // namespace kelvro_shell
