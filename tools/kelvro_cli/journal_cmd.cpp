// kelvro-cli journal: look into an execution journal.
//
//   journal status FILE        the journal's state as one JSON object
//   journal rows FILE          every intent_log row as one JSON object a line
//   journal export --csv FILE  the whole history as CSV (RFC 4180)
//   journal history FILE [--limit N] [--csv]
//                              the recorded runs with their orders, newest
//                              first: the JSON the page receives, or the CSV
//                              the application exports (N: 1 to 500, 50)
//
// FILE is a plain path (a name beginning with "file:" is a relative file
// of that name, never a SQLite URI). It is opened the way the application
// opens a journal, so pending migrations are applied. A path that does not
// exist is refused rather than created: a mistyped name must not leave an
// empty journal behind. Each verb reads in one read transaction, so a cycle
// running meanwhile never shows half its writes.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/core/src/store.hpp"
#include "app/shell/src/history.hpp"
#include "base/src/json.hpp"
#include "base/src/time.hpp"
#include "tools/kelvro_cli/commands.hpp"

namespace kelvro_cli {

namespace {

using kelvro_base::OrderedJson;
using kelvro_core::Store;
using kelvro_core::StoreError;

constexpr const char* kUsage =
    "usage: kelvro-cli journal status FILE\n"
    "       kelvro-cli journal rows FILE\n"
    "       kelvro-cli journal export --csv FILE\n"
    "       kelvro-cli journal history FILE [--limit N] [--csv]\n";

void put(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Opens FILE, or gives the text to report.
kelvro_base::Result<Store, std::string> open_journal(const std::string& file) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(file), ec) && !ec) {
    return kelvro_base::fail("파일이 없습니다: " + file);
  }
  auto store = Store::open(file);
  if (!store) return kelvro_base::fail(store.error().display());
  return std::move(*store);
}

OrderedJson opt_text(const std::optional<std::string>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// ---- status

int status(const std::string& file) {
  auto fail_json = [](const std::string& text) {
    OrderedJson out;
    out["ok"] = false;
    out["error"] = text;
    put(kelvro_base::dump_compact(out) + "\n");
    return 1;
  };
  auto store = open_journal(file);
  if (!store) return fail_json(store.error());

  std::int64_t version = 0;
  std::vector<std::string> pending;
  std::optional<kelvro_base::CalendarDate> executed;
  std::optional<std::string> anchor;
  std::vector<std::pair<std::string, std::string>> strategies;
  std::vector<kelvro_core::AccountMasked> accounts;
  auto read = store->read_snapshot([&]() -> kelvro_base::Status<StoreError> {
    auto v = store->schema_version();
    if (!v) return kelvro_base::fail(v.error());
    version = *v;
    auto p = store->pending_intents();
    if (!p) return kelvro_base::fail(p.error());
    pending = std::move(*p);
    auto e = store->last_executed_effective_from();
    if (!e) return kelvro_base::fail(e.error());
    executed = *e;
    auto a = store->chain_anchor();
    if (!a) return kelvro_base::fail(a.error());
    anchor = std::move(*a);
    auto s = store->strategy_chain_anchors();
    if (!s) return kelvro_base::fail(s.error());
    strategies = std::move(*s);
    auto l = store->list_accounts();
    if (!l) return kelvro_base::fail(l.error());
    accounts = std::move(*l);
    return {};
  });
  if (!read) return fail_json(read.error().display());

  OrderedJson out;
  out["ok"] = true;
  out["schema_version"] = version;
  out["pending"] = OrderedJson::array();
  for (const auto& h : pending) out["pending"].push_back(h);
  out["last_executed_effective_from"] =
      executed ? OrderedJson(executed->to_string()) : OrderedJson(nullptr);
  out["chain_anchor"] = opt_text(anchor);
  out["strategy_anchors"] = OrderedJson::object();
  for (const auto& [strategy, hash] : strategies) out["strategy_anchors"][strategy] = hash;
  out["accounts"] = OrderedJson::array();
  for (const auto& a : accounts) {
    OrderedJson row;
    row["account_id"] = a.account_id;
    row["broker"] = a.broker;
    row["masked_label"] = a.masked_label;
    row["keyring_ref"] = a.keyring_ref;
    out["accounts"].push_back(std::move(row));
  }
  put(kelvro_base::dump_compact(out) + "\n");
  return 0;
}

// ---- rows

int rows(const std::string& file) {
  auto store = open_journal(file);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return 1;
  }
  std::vector<kelvro_core::IntentRow> log;
  auto read = store->read_snapshot([&]() -> kelvro_base::Status<StoreError> {
    auto rows = store->intent_log_rows();
    if (!rows) return kelvro_base::fail(rows.error());
    log = std::move(*rows);
    return {};
  });
  if (!read) {
    std::fprintf(stderr, "%s\n", read.error().display().c_str());
    return 1;
  }
  std::string text;
  for (const auto& r : log) {
    OrderedJson row;
    row["seq"] = r.seq;
    row["artifact_hash"] = r.artifact_hash;
    row["effective_from"] = r.effective_from;
    row["event"] = r.event;
    row["targets_json"] = r.targets_json;
    row["committed_at"] = r.committed_at;
    text += kelvro_base::dump_compact(row) + "\n";
  }
  put(text);
  return 0;
}

// ---- export --csv

using kelvro_shell::csv_line;

// Whether the abort happened before the log row (both times readable).
bool abort_first(const kelvro_core::AbortRow& a, const kelvro_core::IntentRow& r) {
  auto ta = kelvro_base::parse_rfc3339(a.aborted_at);
  auto tr = kelvro_base::parse_rfc3339(r.committed_at);
  return ta && tr && *ta < *tr;
}

int export_csv(const std::string& file) {
  auto report = [](const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
  };
  auto store = open_journal(file);
  if (!store) return report(store.error());
  // The log and the aborts are read together, so an abort never shows
  // without its intent or the other way round.
  std::vector<kelvro_core::IntentRow> log;
  std::vector<kelvro_core::AbortRow> aborts;
  auto read = store->read_snapshot([&]() -> kelvro_base::Status<StoreError> {
    auto rows = store->intent_log_rows();
    if (!rows) return kelvro_base::fail(rows.error());
    log = std::move(*rows);
    auto cancelled = store->intent_abort_rows();
    if (!cancelled) return kelvro_base::fail(cancelled.error());
    aborts = std::move(*cancelled);
    return {};
  });
  if (!read) return report(read.error().display());

  // The whole text is built first, so a damaged row gives an error and no
  // partial export.
  std::string text = csv_line({"event", "log_seq", "time", "artifact_hash", "effective_from",
                               "symbol", "target_weight", "reason"});
  auto add_abort = [&](const kelvro_core::AbortRow& a) {
    text += csv_line({"ABORT", std::to_string(a.intent_seq), a.aborted_at, a.artifact_hash, "", "",
                      "", a.reason});
  };
  std::size_t next_abort = 0;
  for (const auto& r : log) {
    while (next_abort < aborts.size() && abort_first(aborts[next_abort], r)) {
      add_abort(aborts[next_abort++]);
    }
    const std::string seq = std::to_string(r.seq);
    if (r.event == "INTENT") {
      auto targets = kelvro_core::intents_from_json(r.targets_json);
      if (!targets) return report(StoreError::intent_json(targets.error()).display());
      if (targets->empty()) {
        text +=
            csv_line({r.event, seq, r.committed_at, r.artifact_hash, r.effective_from, "", "", ""});
      }
      for (const auto& t : *targets) {
        text += csv_line({r.event, seq, r.committed_at, r.artifact_hash, r.effective_from, t.symbol,
                          t.target_weight.to_string(), ""});
      }
    } else {
      text +=
          csv_line({r.event, seq, r.committed_at, r.artifact_hash, r.effective_from, "", "", ""});
    }
  }
  while (next_abort < aborts.size()) add_abort(aborts[next_abort++]);
  put(text);
  return 0;
}

// ---- history

int history(const Args& args) {
  std::optional<std::string> file;
  std::int64_t limit = kelvro_shell::kDefaultHistoryLimit;
  bool csv = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--csv") {
      csv = true;
    } else if (args[i] == "--limit" && i + 1 < args.size()) {
      const std::string& v = args[++i];
      std::int64_t n = 0;
      bool digits = !v.empty() && v.size() <= 4;
      for (char c : v) digits = digits && c >= '0' && c <= '9';
      if (digits) n = std::stoll(v);
      if (!digits || n < 1 || n > kelvro_shell::kMaxHistoryLimit) {
        std::fprintf(stderr, "%s\n", kelvro_shell::kHistoryLimitText);
        return 2;
      }
      limit = n;
    } else if (!file && !args[i].starts_with("--")) {
      file = args[i];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (!file) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto store = open_journal(*file);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return 1;
  }
  std::vector<kelvro_core::RunRecord> runs;
  auto read = store->read_snapshot([&]() -> kelvro_base::Status<StoreError> {
    auto r = store->run_history(static_cast<std::size_t>(limit));
    if (!r) return kelvro_base::fail(r.error());
    runs = std::move(*r);
    return {};
  });
  if (!read) {
    std::fprintf(stderr, "%s\n", read.error().display().c_str());
    return 1;
  }
  if (csv) {
    put(kelvro_shell::run_history_csv(runs));
  } else {
    put(kelvro_base::dump_compact(kelvro_shell::run_history_json(runs)) + "\n");
  }
  return 0;
}

}  // namespace

int run_journal(const Args& args) {
  if (!args.empty() && args[0] == "history") return history(args);
  if (args.size() == 2 && args[0] == "status") return status(args[1]);
  if (args.size() == 2 && args[0] == "rows") return rows(args[1]);
  if (args.size() == 3 && args[0] == "export" && args[1] == "--csv") return export_csv(args[2]);
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace kelvro_cli
