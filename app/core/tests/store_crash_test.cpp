// A writer process is killed with SIGKILL at random moments while it commits
// intents, aborts, reconciliations and anchors. After every kill the journal
// opens, passes SQLite's integrity check, and every row is whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/core/src/store.hpp"
#include "app/core/tests/support/store_testing.hpp"
#include "base/src/time.hpp"

namespace {

using kelvro_brokers::OrderIntent;
using kelvro_core::Store;
using namespace store_testing;

// The targets of the n-th artifact: between 1 and 12 symbols with weights
// whose text (and scale) is easy to recognise.
std::vector<OrderIntent> targets_of(int n) {
  std::vector<OrderIntent> out;
  int count = 1 + n % 12;
  for (int k = 0; k < count; ++k) {
    out.push_back(
        intent("S" + std::to_string(n) + "X" + std::to_string(k),
               "0." + std::to_string(k) + std::string(static_cast<std::size_t>(n % 4), '0') + "1"));
  }
  return out;
}

int number_of(const std::string& hash) {
  for (int n = 0; n < 100000; ++n) {
    if (hash_of(n) == hash) return n;
  }
  return -1;
}

// The writer: continues from what the journal holds and never stops on its
// own. Exits with 3 on any error so the parent can tell it from a kill.
[[noreturn]] void writer(const fs::path& file) {
  auto s = Store::open(file);
  if (!s || !s->lock_for_engine()) ::_exit(3);
  auto rows = s->intent_log_rows();
  if (!rows) ::_exit(3);
  int n = 0;
  for (const auto& r : *rows) {
    if (r.event == "INTENT") ++n;
  }
  auto now = at(2026, 5, 1);
  for (;; ++n) {
    now += std::chrono::seconds(1);
    const std::string h = hash_of(n);
    if (!s->commit_intent(h, date(2026, 5, 1).plus_days(n % 30), targets_of(n), now)) ::_exit(3);
    switch (n % 3) {
      case 0:
        if (!s->abort_intent(h, "주문 전부 거부: S" + std::to_string(n), now)) ::_exit(3);
        break;
      case 1:
        if (!s->append_reconciled(h, now)) ::_exit(3);
        if (!s->set_strategy_chain_anchor("strategy-" + std::to_string(n % 2), h)) ::_exit(3);
        break;
      default:
        break;  // stays pending
    }
  }
}

TEST(StoreCrash, KilledWriterNeverLeavesAPartialRow) {
  TempDir dir;
  auto file = dir / "kelvro.db";
  std::mt19937 rng(20260501);
  std::uniform_int_distribution<int> pause_ms(5, 120);

  int kills = 0;
  int hot_journals = 0;  // kills that interrupted a write transaction
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) writer(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own in round " << round;
    ++kills;
    std::error_code ec;
    if (fs::file_size(fs::path(file.string() + "-journal"), ec) > 0 && !ec) ++hot_journals;

    // Reopen exactly as the application does; a hot rollback journal left by
    // the kill is rolled back here.
    auto s = Store::open(file);
    ASSERT_TRUE(s) << "round " << round << ": " << s.error().display();
    ASSERT_EQ(raw_scalar(file, "PRAGMA integrity_check"), "ok") << "round " << round;

    auto rows = s->intent_log_rows();
    ASSERT_TRUE(rows) << rows.error().display();
    std::map<std::int64_t, std::string> intent_hash_by_seq;
    for (const auto& r : *rows) {
      SCOPED_TRACE("round " + std::to_string(round) + " seq " + std::to_string(r.seq));
      int n = number_of(r.artifact_hash);
      ASSERT_GE(n, 0) << r.artifact_hash;
      ASSERT_TRUE(kelvro_base::parse_rfc3339(r.committed_at)) << r.committed_at;
      if (r.event == "INTENT") {
        EXPECT_EQ(r.effective_from, date(2026, 5, 1).plus_days(n % 30).to_string());
        auto parsed = kelvro_core::intents_from_json(r.targets_json);
        ASSERT_TRUE(parsed) << r.targets_json;
        EXPECT_EQ(*parsed, targets_of(n));
        intent_hash_by_seq[r.seq] = r.artifact_hash;
      } else {
        ASSERT_EQ(r.event, "RECONCILED");
        EXPECT_EQ(r.targets_json, "[]");
        EXPECT_EQ(r.effective_from, "");
      }
    }
    auto aborts = s->intent_abort_rows();
    ASSERT_TRUE(aborts);
    for (const auto& a : *aborts) {
      ASSERT_TRUE(intent_hash_by_seq.count(a.intent_seq)) << a.intent_seq;
      EXPECT_EQ(intent_hash_by_seq[a.intent_seq], a.artifact_hash);
      EXPECT_EQ(a.reason, "주문 전부 거부: S" + std::to_string(number_of(a.artifact_hash)));
    }
    // Every query the engine relies on still answers; an active intent's
    // targets read back whole.
    auto pending = s->pending_intents();
    ASSERT_TRUE(pending);
    for (const auto& h : *pending) {
      auto t = s->intent_targets(h);
      ASSERT_TRUE(t) << t.error().display();
      EXPECT_EQ(*t, targets_of(number_of(h)));
    }
    ASSERT_TRUE(s->last_reconciled_targets());
    ASSERT_TRUE(s->last_executed_effective_from());
    auto anchor = s->chain_anchor();
    ASSERT_TRUE(anchor);
    if (anchor->has_value()) {
      EXPECT_EQ(number_of(**anchor) % 3, 1);
    }
  }
  EXPECT_EQ(kills, 20);
  auto s = Store::open(file);
  ASSERT_TRUE(s);
  const auto total = s->intent_log_rows().value().size();
  EXPECT_GT(total, 0u);
  RecordProperty("interrupted_transactions", hot_journals);
  std::printf("20 kills, %d inside a write transaction, %zu log rows\n", hot_journals, total);
}

}  // namespace
