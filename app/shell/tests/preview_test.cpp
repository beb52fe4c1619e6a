// The preview as the page and the command line get it, over a real engine
// at the simulated exchange and signal service: each status with its exact
// answer, and nothing ordered, journaled, recorded or notified on the way.
#include "app/shell/src/preview.hpp"

#include <gtest/gtest.h>

#include "app/shell/tests/support/simulated_setup.hpp"

namespace {

using namespace shell_test;

// Dumps the preview as compact JSON text, so a row checks the whole answer at once: field order,
// nulls and the decimal strings count as much as the values.
std::string answer(const kelvro_shell::PreviewDto& dto) {
  return kelvro_base::dump_compact(kelvro_shell::to_json(dto));
}

// Reads the journal over a connection of its own, one "event hash" string per row in seq order.
// Two equal results mean that no row was added, dropped or reordered between the readings, and
// that no event or hash changed.
std::vector<std::string> journal_events(const SimulatedSetup& s) {
  SideConnection c(s.journal_file());
  return c.column("SELECT event || ' ' || artifact_hash FROM intent_log ORDER BY seq");
}

// Each row gets a fresh setup and goes through the same steps: arrange, take the baselines,
// preview once, compare the answer, then compare the baselines again.
TEST(PreviewRebalance, EachStatusAndNothingChanges) {
  struct Row {
    const char* name;
    // Arranges; returns the hash the answer names, if any.
    std::function<std::optional<std::string>(SimulatedSetup&)> arrange;
    // The expected answer with "{hash}" and "{today}" in place.
    std::string want;
  };
  // In the first row each target is half of 10000. AAPL gets 50 at 100, which is 5000; MSFT gets
  // 24.95 at 200, which is 4990. The two orders thus spend 9990 of the equity.
  const std::vector<Row> rows = {
      {"a new artifact: the orders of an all-cash account",
       [](SimulatedSetup& s) -> std::optional<std::string> { return s.publish(); },
       R"({"status":"ready","artifact_hash":"{hash}","effective_from":"{today}","equity":"10000",)"
       R"("orders":[{"side":"buy","symbol":"AAPL","inst_id":"XAAPL-USDT","quantity":"50","price":"100","usdt":"5000"},)"
       R"({"side":"buy","symbol":"MSFT","inst_id":"XMSFT-USDT","quantity":"24.95","price":"200","usdt":"4990"}],)"
       R"("skipped":[],"weights":[{"symbol":"AAPL","current":"0","target":"0.5"},)"
       R"({"symbol":"MSFT","current":"0","target":"0.5"}],"message":null})"},
      {"nothing published",
       [](SimulatedSetup&) -> std::optional<std::string> { return std::nullopt; },
       R"({"status":"idle","artifact_hash":null,"effective_from":null,"equity":null,)"
       R"("orders":[],"skipped":[],"weights":[],"message":null})"},
      {"already executed",
       [](SimulatedSetup& s) -> std::optional<std::string> {
         const std::string hash = s.publish();
         // Runs the cycle on the engine directly, not through s.runs, so the final checks can
         // still expect no recorded run and no notice for this row.
         s.with_engine([](kelvro_core::KelvroCore& engine) {
           ASSERT_TRUE(engine.run_cycle(std::chrono::system_clock::now()));
         });
         return hash;
       },
       R"({"status":"already_executed","artifact_hash":"{hash}","effective_from":null,"equity":null,)"
       R"("orders":[],"skipped":[],"weights":[],"message":null})"},
      {"an invalid artifact: its reason, no alarm",
       [](SimulatedSetup& s) -> std::optional<std::string> {
         s.publish();
         s.signal->set_fault(kLatestPath, kelvro_signal_sim::Fault::with_rule(
                                              kelvro_signal_sim::RuleBreak::DuplicateSymbol));
         return std::nullopt;
       },
       R"({"status":"artifact_invalid","artifact_hash":null,"effective_from":null,"equity":null,)"
       R"("orders":[],"skipped":[],"weights":[],"message":")" +
           kDuplicate + R"("})"},
      {"an unconfirmed run blocks it",
       [](SimulatedSetup& s) -> std::optional<std::string> {
         s.publish();
         s.leave_an_unconfirmed_run();
         // With the exchange answering normally again, the block can come only from the run left
         // unconfirmed.
         s.okx.clear_faults();
         return std::nullopt;
       },
       R"({"status":"blocked","artifact_hash":null,"effective_from":null,"equity":null,)"
       R"("orders":[],"skipped":[{"symbol":"","reason":")" +
           kRecovery + R"("}],"weights":[],"message":")" + kRecovery + R"("})"},
      {"the exchange refuses the key: the run's refusal",
       [](SimulatedSetup& s) -> std::optional<std::string> {
         const std::string hash = s.publish();
         // The refusal sits on the balance query because a preview posts no orders, so a fault on
         // the order path would never be met.
         s.okx.script_fault({"GET", "/api/v5/account/balance", 10, kelvro_okx_sim::Fault::ip_refused()});
         return hash;
       },
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SimulatedSetup s;
    const auto hash = row.arrange(s);
    // A failed ASSERT inside an arrange lambda leaves only that lambda. Without this check the row
    // would go on with a half-arranged setup.
    if (::testing::Test::HasFatalFailure()) return;
    // The baselines are taken after arranging, since arranging may itself post orders and write to
    // the journal, as the already executed row does.
    const std::size_t posts = s.okx.request_count("POST", kOrderPath);
    const auto events = journal_events(s);
    std::optional<kelvro_core::Alarm> alarm_before;
    s.with_engine([&](kelvro_core::KelvroCore& engine) { alarm_before = engine.alarm(); });

    auto dto = kelvro_shell::preview_rebalance(s.handle, std::chrono::system_clock::now());
    // Even a blocked run or a refused key comes back as an answer with a status, not as an error.
    ASSERT_TRUE(dto) << dto.error();
    std::string want = row.want;
    // An empty text marks the row whose message is checked in parts instead of as exact JSON. Its
    // hash must still be named although the exchange refused.
    if (want.empty()) {
      // The refusal as a run describes it, hint included.
      EXPECT_EQ(dto->status, "broker_unavailable");
      ASSERT_TRUE(dto->message);
      EXPECT_NE(dto->message->find("50110"), std::string::npos) << *dto->message;
      EXPECT_NE(dto->message->find("IP 화이트리스트"), std::string::npos) << *dto->message;
      EXPECT_EQ(dto->artifact_hash, hash);
    } else {
      const std::string today =
          kelvro_base::CalendarDate::of(std::chrono::system_clock::now()).to_string();
      for (auto [key, value] : {std::pair<std::string, std::string>{"{hash}", hash.value_or("")},
                                {"{today}", today}}) {
        // Searching from the start again ends because no inserted value contains its own
        // placeholder. Rows without a hash have no "{hash}" in their text, so the fallback is
        // never inserted.
        for (auto at = want.find(key); at != std::string::npos; at = want.find(key))
          want.replace(at, key.size(), value);
      }
      EXPECT_EQ(answer(*dto), want);
    }
    EXPECT_EQ(s.okx.request_count("POST", kOrderPath), posts);
    EXPECT_EQ(journal_events(s), events);
    // The preview must neither raise an alarm nor take one that is waiting, and must leave the
    // engine idle for the next run.
    s.with_engine([&](kelvro_core::KelvroCore& engine) {
      EXPECT_EQ(engine.alarm(), alarm_before);
      EXPECT_EQ(engine.state(), kelvro_core::CoreState::Idle);
    });
    EXPECT_FALSE(s.runs.last().has_value());
    EXPECT_TRUE(s.notifier.shown().empty());
  }
}

// An empty handle is a normal answer here, with a status and a message the page can show, whereas
// a manual run returns an error for it. Only the poisoned handle makes the preview itself fail.
TEST(PreviewRebalance, AnEmptyHandleIsUnconfiguredAndAPoisonedOneRefused) {
  CoreHandle empty;
  auto dto = kelvro_shell::preview_rebalance(empty, std::chrono::system_clock::now());
  ASSERT_TRUE(dto);
  EXPECT_EQ(dto->status, "unconfigured");
  EXPECT_EQ(dto->message, std::string("서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다"));

  CoreHandle handle;
  poison(handle);
  auto refused = kelvro_shell::preview_rebalance(handle, std::chrono::system_clock::now());
  EXPECT_FALSE(refused);
}

}  // namespace
