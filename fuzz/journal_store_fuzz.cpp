// The journal's readers of stored values: an effective date and a targets
// JSON text, as a damaged or hand-edited journal could hold them.
//
// Input: the stored date, a newline, the stored targets JSON (both arbitrary
// bytes). They are written into a journal file in a scratch directory
// through a second, raw connection and read back through every store
// operation that parses them.
// Each must return a value or a StoreError; what parses must round-trip.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/core/src/store.hpp"
#include "base/src/time.hpp"
#include "brokers/src/lib.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

struct Harness {
  // Removed last, after the connections below are closed.
  kelvro_testing::TempDir dir{"kelvro-fuzz"};
  sqlite3* raw = nullptr;
  std::optional<kelvro_core::Store> store;
  Harness() {
    const auto file = dir / "journal.db";
    auto s = kelvro_core::Store::open(file);
    if (!s) std::abort();
    store.emplace(std::move(*s));
    if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      std::abort();
    }
    // The raw writes need no durability; this keeps each input fast.
    if (sqlite3_exec(raw, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::abort();
    }
  }
  ~Harness() {
    store.reset();
    sqlite3_close(raw);
  }
};

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

void insert_row(sqlite3* db, std::string_view date, std::string_view json, const char* event) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO intent_log (artifact_hash, effective_from, event,"
                         " targets_json, committed_at) VALUES ('h', ?1, ?2, ?3, 't')",
                         -1, &st, nullptr) != SQLITE_OK) {
    std::abort();
  }
  sqlite3_bind_text64(st, 1, date.data(), date.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  sqlite3_bind_text(st, 2, event, -1, SQLITE_STATIC);
  sqlite3_bind_text64(st, 3, json.data(), json.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (sqlite3_step(st) != SQLITE_DONE) std::abort();
  sqlite3_finalize(st);
}

void check_date(
    const kelvro_base::Result<std::optional<kelvro_base::CalendarDate>, kelvro_core::StoreError>& r,
    std::string_view stored) {
  if (r) {
    // A date that parses is exactly its own text.
    if (!r->has_value() || (*r)->to_string() != stored) std::abort();
  } else if (r.error().kind != kelvro_core::StoreError::Kind::Corrupt ||
             r.error().display().empty()) {
    std::abort();
  }
}

void check_targets(const kelvro_base::Result<std::vector<kelvro_brokers::OrderIntent>,
                                             kelvro_core::StoreError>& r) {
  if (!r) {
    if (r.error().kind != kelvro_core::StoreError::Kind::IntentJson) std::abort();
    return;
  }
  // What was read writes back to a form that reads back the same.
  auto again = kelvro_core::intents_from_json(kelvro_core::intents_to_json(*r));
  if (!again || *again != *r) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  // Never a null pointer: SQLite would bind it as NULL rather than as text.
  std::string_view input =
      data ? std::string_view(reinterpret_cast<const char*>(data), size) : std::string_view("");
  auto nl = input.find('\n');
  std::string_view date = input.substr(0, nl);
  std::string_view json =
      nl == std::string_view::npos ? input.substr(input.size()) : input.substr(nl + 1);

  exec(h.raw, "DELETE FROM intent_log; DELETE FROM rebalance_meta;");
  insert_row(h.raw, date, json, "INTENT");
  insert_row(h.raw, "", "[]", "RECONCILED");
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h.raw,
                           "INSERT INTO rebalance_meta (id, last_rebalance_date) VALUES (1, ?1)",
                           -1, &st, nullptr) != SQLITE_OK) {
      std::abort();
    }
    sqlite3_bind_text64(st, 1, date.data(), date.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_finalize(st);
  }

  auto& s = *h.store;
  check_date(s.last_executed_effective_from(), date);
  check_date(s.last_rebalance_date(), date);
  check_targets(s.intent_targets("h"));
  auto kept = s.last_reconciled_targets();
  check_targets(kept);
  if (kept) {
    for (const auto& t : *kept) {
      if (!t.target_weight.is_positive()) std::abort();
    }
  }
  auto rows = s.intent_log_rows();
  if (!rows || rows->size() != 2 || (*rows)[0].targets_json != json ||
      (*rows)[0].effective_from != date) {
    std::abort();
  }
  if (!s.pending_intents() || !s.has_intent("h")) std::abort();
  return 0;
}
