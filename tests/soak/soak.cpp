// kelvro-soak: runs the real application (kelvro --serve-ui) for many manual
// rebalance cycles against both simulators while the exchange misbehaves and
// the application is killed at random, and after every step checks what must
// hold whatever happened: no artifact traded twice, every order sized as the
// sizing rules say, sound journal files, no secret on disk or in any output,
// and an application that keeps answering.
//
//   kelvro-soak [--steps N] [--seed S] [--kill-probability P] [--kelvro PATH]
//               [--time-budget SECONDS] [--verbose]
//
// It needs a session bus with an unlocked Secret Service (the application
// keeps its keys in the keychain); scripts/session-tests.sh provides one.
// Without a bus it exits 77 (skipped) unless KELVRO_REQUIRE_SECRET_SERVICE=1.
// Exit 0 only when no violation was seen.
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/src/decimal.hpp"
#include "base/src/http.hpp"
#include "base/src/json.hpp"
#include "base/src/time.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/process.hpp"
#include "testing/src/temp_dir.hpp"
#include "tests/soak/sizing_model.hpp"

namespace {

namespace fs = std::filesystem;
using kelvro_base::Decimal;
using kelvro_base::Json;
using kelvro_okx_sim::Fault;
using kelvro_okx_sim::FaultRule;
using kelvro_okx_sim::FillProgress;
using namespace std::chrono_literals;
using Balances = std::map<std::string, kelvro_okx_sim::SimBalance>;

constexpr const char* kStrategy = "composite_equal_k10";
constexpr const char* kOrderPath = "/api/v5/trade/order";
constexpr const char* kBalancePath = "/api/v5/account/balance";
constexpr const char* kInstrumentsPath = "/api/v5/public/instruments";
constexpr const char* kBooksPath = "/api/v5/market/books";
// The application's exchange client gives up on a request after 15 s; a
// held-back answer must outlast it to be a time-out.
constexpr auto kPastClientLimit = 16s;
// No command may take longer than this, whatever was scripted: at most one
// time-out per step, the rest of a run is seconds.
constexpr auto kCommandBound = 120s;
constexpr auto kStateBound = 10s;
// The reason a user's reset writes for each run it gives up.
constexpr const char* kResetReason = "사용자 요청 — 미확인 실행 초기화 후 재시도";

Decimal D(const char* t) { return *Decimal::parse(t); }

struct Options {
  int steps = 30;
  std::uint64_t seed = 0;
  bool seed_given = false;
  double kill_probability = 0.15;
  std::string kelvro;
  bool verbose = false;
  // Stop starting new steps after this many seconds (0: no limit), so that
  // a slow machine keeps the CI run inside its time.
  int time_budget = 0;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    try {
      if (a == "--steps") {
        auto v = value();
        if (!v) return std::nullopt;
        o.steps = std::stoi(*v);
      } else if (a == "--seed") {
        auto v = value();
        if (!v) return std::nullopt;
        o.seed = std::stoull(*v);
        o.seed_given = true;
      } else if (a == "--kill-probability") {
        auto v = value();
        if (!v) return std::nullopt;
        o.kill_probability = std::stod(*v);
      } else if (a == "--kelvro") {
        auto v = value();
        if (!v) return std::nullopt;
        o.kelvro = *v;
      } else if (a == "--time-budget") {
        auto v = value();
        if (!v) return std::nullopt;
        o.time_budget = std::stoi(*v);
      } else if (a == "--verbose") {
        o.verbose = true;
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (o.time_budget < 0 || o.steps < 0 || o.kill_probability < 0 || o.kill_probability > 1)
    return std::nullopt;
  return o;
}

// ---- the tokens on the simulated exchange ------------------------------------

struct Token {
  std::string ticker;
  Decimal lot;
  Decimal min;
  Decimal mid;  // moves between steps
  Decimal bid{};
  Decimal ask{};
};

std::vector<Token> initial_tokens() {
  // One token whose minimum order is ten size steps, so that "less than one
  // minimum order" and "less than one step" differ.
  return {{"AAPL", D("0.01"), D("0.01"), D("230")}, {"MSFT", D("0.01"), D("0.01"), D("420")},
          {"NVDA", D("0.01"), D("0.01"), D("135")}, {"TSLA", D("0.001"), D("0.01"), D("250")},
          {"AMZN", D("0.01"), D("0.1"), D("200")},  {"META", D("0.01"), D("0.01"), D("580")}};
}

// ---- journal, read-only ----------------------------------------------------------

struct JournalRow {
  std::int64_t seq = 0;
  std::string hash;
  std::string effective_from;
  std::string event;
  std::string targets_json;
};

struct AbortRecord {
  std::int64_t intent_seq = 0;
  std::string hash;
  std::string reason;
};

struct JournalView {
  bool present = false;
  std::vector<JournalRow> rows;
  std::vector<AbortRecord> aborts;
};

// A journal file as the application will find it at its next start. The
// file itself is only read: it is copied with its rollback journal or WAL
// beside it, and the copy opened, so that SQLite can roll back (or replay)
// what a kill left half-written there and not in the application's file.
class JournalCopy {
 public:
  JournalCopy(const fs::path& p, const fs::path& scratch, bool* had_hot_journal = nullptr) {
    std::error_code ec;
    fs::remove_all(scratch, ec);
    fs::create_directories(scratch, ec);
    const fs::path copy = scratch / p.filename();
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      fs::path from = p.string() + suffix;
      if (!fs::exists(from, ec)) continue;
      if (*suffix == '-' && suffix[1] == 'j' && had_hot_journal && fs::file_size(from, ec) > 0)
        *had_hot_journal = true;
      fs::copy_file(from, copy.string() + suffix, fs::copy_options::overwrite_existing, ec);
      if (ec) error_ = "copy of " + from.filename().string() + ": " + ec.message();
    }
    if (!error_.empty()) return;
    if (sqlite3_open_v2(copy.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      error_ = db_ ? sqlite3_errmsg(db_) : "open failed";
    } else {
      sqlite3_busy_timeout(db_, 5000);
    }
  }
  ~JournalCopy() {
    if (db_) sqlite3_close(db_);
  }
  JournalCopy(const JournalCopy&) = delete;
  JournalCopy& operator=(const JournalCopy&) = delete;
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }

  // Rows as texts; the error text when the query fails.
  std::optional<std::vector<std::vector<std::string>>> query(const char* sql, std::string* err) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
      *err = sqlite3_errmsg(db_);
      return std::nullopt;
    }
    std::vector<std::vector<std::string>> out;
    int rc = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const unsigned char* t = sqlite3_column_text(st, c);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) *err = sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return std::nullopt;
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

// ---- talking to the application -------------------------------------------------

struct Reply {
  bool answered = false;  // an HTTP answer came back
  bool ok = false;        // {"ok":true}
  Json result;
  std::string error;
  std::string raw;
  std::chrono::milliseconds took{0};
};

Reply ipc(const std::string& base, const std::string& token, const std::string& command,
          const Json& args, std::chrono::milliseconds timeout) {
  kelvro_base::CurlHttpClient http;
  kelvro_base::HttpRequest req;
  req.method = "POST";
  req.url = base + "/ipc/" + command;
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = args.dump();
  req.timeout = timeout;
  Reply r;
  auto t0 = std::chrono::steady_clock::now();
  auto resp = http.send(req);
  r.took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  if (!resp) {
    r.error = resp.error().message;
    return r;
  }
  r.answered = true;
  r.raw = resp->body;
  auto j = kelvro_base::parse_json(resp->body);
  if (!j || !j->is_object()) {
    r.error = "answer is not a JSON object";
    return r;
  }
  r.ok = j->value("ok", false);
  if (j->contains("result")) r.result = (*j)["result"];
  if (j->contains("error") && (*j)["error"].is_string()) r.error = (*j)["error"].get<std::string>();
  return r;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- the soak ----------------------------------------------------------------------

class Soak {
 public:
  explicit Soak(Options o) : opt_(std::move(o)), rng_(opt_.seed) {}

  int run();

 private:
  // -- setup --
  bool start_simulators();
  bool start_app();
  void kill_app();
  void stop_app();
  bool sign_in();
  std::map<std::string, std::string> child_env() const;

  // -- one step --
  void step(int n);
  void move_prices();
  void publish_artifact();
  std::vector<std::string> script_faults();
  void attempt(const std::string& command, bool may_kill, bool settle_first);
  void wait_for_quiet_exchange();
  void quiesce();

  // -- checks --
  JournalView read_journal();
  void check_attempt(const std::string& outcome, const Balances& before, std::size_t orders_before,
                     std::size_t rows_before, bool immediate_fills, const std::string& command);
  void check_targets(const JournalRow& intent, const JournalView& j);
  void check_exactly_once();
  void check_integrity();
  void check_secrets(const std::string& when);
  void check_responsive();
  void check_logs();
  void violation(const std::string& what);

  std::uint64_t pick(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  Options opt_;
  std::mt19937_64 rng_;
  kelvro_testing::TempDir tmp_{"kelvro-soak"};
  fs::path home_ = tmp_.path() / "home";
  fs::path xdg_ = tmp_.path() / "data";
  fs::path logs_ = tmp_.path() / "logs";

  std::unique_ptr<kelvro_signal_sim::SignalSim> signal_;
  std::unique_ptr<kelvro_okx_sim::OkxSim> okx_;
  std::vector<Token> tokens_ = initial_tokens();
  // Every artifact published: hash -> its holdings in document order.
  std::map<std::string, std::vector<std::pair<std::string, Decimal>>> published_;
  kelvro_base::CalendarDate next_effective_ =
      kelvro_base::CalendarDate::of(std::chrono::system_clock::now()).plus_days(-5000);

  std::optional<kelvro_testing::Process> app_;
  int incarnation_ = 0;
  std::string base_;
  std::string token_;

  // Counters for the summary.
  int steps_done_ = 0;
  int cycles_ = 0;
  int kills_ = 0;
  int restarts_ = 0;
  int quick_retries_ = 0;
  std::map<std::string, int> faults_;
  std::map<std::string, int> outcomes_;
  std::map<std::string, int> errors_;  // texts of commands that failed
  bool last_already_executed_ = false;
  std::optional<Decimal> cap_;  // the budget cap the application was given
  int cap_changes_ = 0;
  int hot_journals_ = 0;  // journal reads that found a transaction cut short
  std::vector<std::string> violations_;
};

void Soak::violation(const std::string& what) {
  violations_.push_back(what);
  std::cerr << "VIOLATION: " << what << "\n";
}

std::map<std::string, std::string> Soak::child_env() const {
  return {{"HOME", home_.string()},
          {"XDG_DATA_HOME", xdg_.string()},
          {"XDG_CONFIG_HOME", (home_ / ".config").string()},
          {"XDG_CACHE_HOME", (home_ / ".cache").string()},
          {"KELVRO_SIGNAL_URL", signal_->url()},
          {"KELVRO_SITE_URL", signal_->url()},
          {"KELVRO_OKX_URL", okx_->url()},
          {"KELVRO_ARTIFACT_PUBKEY", signal_->public_key_hex()}};
}

bool Soak::start_simulators() {
  kelvro_signal_sim::SimOptions so;
  so.populate = false;
  auto s = kelvro_signal_sim::SignalSim::start(so);
  if (!s) {
    std::cerr << "kelvro-soak: signal simulator: " << s.error() << "\n";
    return false;
  }
  signal_ = std::move(*s);
  okx_ = std::make_unique<kelvro_okx_sim::OkxSim>();
  okx_->set_balance("USDT", D("100000"));
  okx_->set_taker_fee(D("0.001"));
  for (const Token& t : tokens_) {
    kelvro_okx_sim::TokenSpec token{t.ticker, t.mid, t.mid};
    token.lot_sz = t.lot;
    token.min_sz = t.min;
    okx_->add_stock_token(token);
  }
  move_prices();
  if (!okx_->start()) {
    std::cerr << "kelvro-soak: the OKX simulator cannot bind\n";
    return false;
  }
  publish_artifact();
  return true;
}

bool Soak::start_app() {
  ++incarnation_;
  fs::path out = logs_ / ("out-" + std::to_string(incarnation_) + ".txt");
  fs::path err = logs_ / ("err-" + std::to_string(incarnation_) + ".txt");
  kelvro_testing::ProcessSpec launch;
  // Through a shell only to send the output to files: a pipe nobody reads
  // would stall the application once it fills. exec keeps the pid.
  launch.argv = {"/bin/sh",   "-c",         "exec \"$0\" --serve-ui >\"$1\" 2>\"$2\"",
                 opt_.kelvro, out.string(), err.string()};
  launch.env = child_env();
  launch.capture_output = false;
  auto p = kelvro_testing::Process::start(launch);
  if (!p) {
    violation("the application does not start: " + p.error());
    return false;
  }
  app_.emplace(std::move(*p));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = read_file(out);
    auto nl = text.find('\n');
    if (nl != std::string::npos) {
      auto j = kelvro_base::parse_json(text.substr(0, nl));
      if (j && j->is_object() && j->contains("url") && j->contains("token")) {
        std::string url = (*j)["url"].get<std::string>();
        auto hash = url.find("/#");
        base_ = hash == std::string::npos ? url : url.substr(0, hash);
        token_ = (*j)["token"].get<std::string>();
        return true;
      }
      violation("the application's first line is not its address: " + text.substr(0, nl));
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  violation("the application did not announce its address within 20 s (start " +
            std::to_string(incarnation_) + "): " + read_file(err));
  return false;
}

void Soak::kill_app() {
  if (!app_) return;
  app_->send_signal(SIGKILL);
  app_->wait();
  app_.reset();
}

// The orderly end: SIGTERM must end the application within seconds.
void Soak::stop_app() {
  if (!app_) return;
  app_->send_signal(SIGTERM);
  const fs::path stat = "/proc/" + std::to_string(app_->pid()) + "/stat";
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    std::string text = read_file(stat);
    auto paren = text.rfind(')');
    ended = text.empty() ||
            (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z');
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  if (!ended) {
    violation("the application did not end within 10 s of SIGTERM");
    app_->send_signal(SIGKILL);
  }
  auto result = app_->wait();
  if (ended && result.exit_code != 0)
    violation("the application ended with " + std::to_string(result.exit_code) + " (signal " +
              std::to_string(result.signal) + ") on SIGTERM");
  app_.reset();
}

bool Soak::sign_in() {
  Json sub = {{"serverUrl", signal_->url()}, {"token", signal_->token()}};
  Reply r = ipc(base_, token_, "set_subscription", sub, kCommandBound);
  if (!r.ok) {
    std::cerr << "kelvro-soak: set_subscription failed: " << r.error << "\n";
    return false;
  }
  const auto& c = okx_->credentials();
  Json key = {{"apiKey", c.api_key}, {"secret", c.secret}, {"passphrase", c.passphrase}};
  r = ipc(base_, token_, "register_api_key", key, kCommandBound);
  if (!r.ok) {
    std::cerr << "kelvro-soak: register_api_key failed: " << r.error << "\n";
    return false;
  }
  return true;
}

void Soak::move_prices() {
  // A random walk of up to 3 % a step, with a spread of a few ticks.
  for (Token& t : tokens_) {
    int bp = static_cast<int>(pick(601)) - 300;  // -3.00 % .. +3.00 %
    auto f = Decimal::from_int(10000 + bp).div(Decimal::from_int(10000));
    t.mid = t.mid.mul(*f)->round_dp(2);
    Decimal spread = Decimal::from_int(static_cast<std::int64_t>(pick(4))).mul(D("0.05")).value();
    t.bid = *t.mid.sub(spread);
    t.ask = *t.mid.add(spread);
    Decimal depth = Decimal::from_int(1000000);
    okx_->set_book("X" + t.ticker + "-USDT", {{t.bid, depth}}, {{t.ask, depth}});
  }
}

void Soak::publish_artifact() {
  // Two to five of the tokens, weights in hundredths that add up to one.
  std::vector<std::string> names;
  for (const Token& t : tokens_) names.push_back(t.ticker);
  std::shuffle(names.begin(), names.end(), rng_);
  std::size_t n = 2 + pick(4);
  names.resize(n);
  std::vector<int> cents(n, 1);
  for (int left = 100 - static_cast<int>(n); left > 0; --left) ++cents[pick(n)];
  kelvro_signal_sim::ArtifactSpec doc;
  std::vector<std::pair<std::string, Decimal>> holdings;
  for (std::size_t i = 0; i < n; ++i) {
    Decimal w = Decimal::from_int(cents[i]).div(Decimal::from_int(100))->normalized();
    doc.holdings.push_back({names[i], w.to_string()});
    holdings.emplace_back(names[i], w);
  }
  // Strictly later dates, so that an artifact published over one that never
  // ran still passes the gap rule.
  doc.effective_from = next_effective_.to_string();
  doc.as_of = next_effective_.plus_days(-1).to_string();
  next_effective_ = next_effective_.plus_days(1);
  auto pub = signal_->publish(kStrategy, doc);
  published_[pub.hash] = std::move(holdings);
}

std::vector<std::string> Soak::script_faults() {
  std::vector<std::string> kinds;
  auto add = [&](const std::string& kind, const std::string& method, const std::string& path,
                 Fault f, std::uint32_t times = 1) {
    okx_->script_fault(FaultRule{method, path, times, std::move(f)});
    kinds.push_back(kind);
    ++faults_[kind];
  };
  const char* paths[][2] = {{"GET", kBalancePath},
                            {"GET", kInstrumentsPath},
                            {"GET", kBooksPath},
                            {"POST", kOrderPath},
                            {"GET", kOrderPath}};
  bool slow_used = false;
  std::size_t count = pick(4);  // 0 to 3 faults a step
  for (std::size_t i = 0; i < count; ++i) {
    // Orders are where the interesting faults are: weigh them double.
    std::size_t pi = pick(7);
    if (pi >= 5) pi = pi == 5 ? 3 : 4;
    const std::string method = paths[pi][0];
    const std::string path = paths[pi][1];
    const bool placing = method == "POST";
    auto times = static_cast<std::uint32_t>(1 + pick(2));
    switch (pick(placing ? 10 : 7)) {
      case 0:
        if (!slow_used && chance(0.25)) {
          slow_used = true;
          add("timeout", method, path, Fault::delay_answer(kPastClientLimit));
        } else {
          add("delay", method, path,
              Fault::delay_answer(std::chrono::milliseconds(100 + pick(1400))));
        }
        break;
      case 1:
        add("http_5xx", method, path, Fault::status_code(chance(0.5) ? 500 : 503), times);
        break;
      case 2:
        add("garbled_json", method, path, Fault::malformed_json(), times);
        break;
      case 3:
        add("connection_drop", method, path, Fault::drop_connection(), times);
        break;
      case 4:
        add("rate_limited", method, path, Fault::rate_limited(), times);
        break;
      case 5:
        add("ip_refused", method, path, Fault::ip_refused());
        break;
      case 6:
        add("unknown_code_50004", method, path,
            Fault::api_code("50004", "Endpoint request timeout"), times);
        break;
      case 7:
        add("refusal_51008", method, path, Fault::insufficient_balance(), times);
        break;
      case 8: {
        const char* codes[] = {"51054", "51149"};
        std::string code = codes[pick(2)];
        add("unknown_code_" + code, method, path,
            Fault::api_code(code, "Request timed out. Please try again.", 200), times);
        break;
      }
      case 9:
        add("placed_answer_5xx", method, path,
            Fault::rewrite_answer(502, "<html>Bad Gateway</html>"));
        break;
    }
  }
  // How the orders placed in this step fill.
  FillProgress fp;
  switch (pick(6)) {
    case 0:
      fp.live_reads = static_cast<std::uint32_t>(1 + pick(3));
      fp.partial_reads = static_cast<std::uint32_t>(pick(3));
      kinds.push_back("late_fill");
      ++faults_["late_fill"];
      break;
    case 1:
      fp.live_reads = static_cast<std::uint32_t>(pick(2));
      fp.partial_reads = static_cast<std::uint32_t>(1 + pick(2));
      fp.end = FillProgress::End::Hold;
      kinds.push_back("partial_fill");
      ++faults_["partial_fill"];
      break;
    case 2:
      fp.live_reads = static_cast<std::uint32_t>(7 + pick(3));  // past the client's six reads
      kinds.push_back("fill_after_polls");
      ++faults_["fill_after_polls"];
      break;
    default:
      break;
  }
  okx_->set_fill_progress(fp);
  return kinds;
}

JournalView Soak::read_journal() {
  JournalView v;
  fs::path dir = xdg_ / "io.kelvro.Kelvro-custom";
  fs::path file;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("kelvro-", 0) == 0 && e.path().extension() == ".db") file = e.path();
  }
  if (file.empty()) return v;
  bool hot = false;
  JournalCopy db(file, tmp_.path() / "journal-copy", &hot);
  if (hot) ++hot_journals_;
  if (!db.ok()) {
    violation("journal " + file.string() + " cannot be opened: " + db.error());
    return v;
  }
  std::string err;
  auto rows = db.query(
      "SELECT seq, artifact_hash, effective_from, event, targets_json FROM intent_log ORDER BY seq",
      &err);
  if (!rows) {
    // A journal created but not yet migrated has no tables; that is no fault.
    if (err.find("no such table") == std::string::npos) violation("intent_log: " + err);
    return v;
  }
  v.present = true;
  for (auto& r : *rows) v.rows.push_back(JournalRow{std::stoll(r[0]), r[1], r[2], r[3], r[4]});
  auto aborts =
      db.query("SELECT intent_seq, artifact_hash, reason FROM intent_abort ORDER BY seq", &err);
  if (!aborts) {
    violation("intent_abort: " + err);
    return v;
  }
  for (auto& r : *aborts) v.aborts.push_back(AbortRecord{std::stoll(r[0]), r[1], r[2]});
  return v;
}

void Soak::check_integrity() {
  fs::path dir = xdg_ / "io.kelvro.Kelvro-custom";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".db") continue;
    JournalCopy db(e.path(), tmp_.path() / "integrity-copy");
    std::string err;
    auto rows = db.ok() ? db.query("PRAGMA integrity_check", &err) : std::nullopt;
    if (!rows) {
      violation("integrity_check of " + e.path().filename().string() +
                " failed to run: " + (db.ok() ? err : db.error()));
      continue;
    }
    if (rows->size() != 1 || (*rows)[0].empty() || (*rows)[0][0] != "ok")
      violation("integrity_check of " + e.path().filename().string() + " is not ok");
  }
}

void Soak::check_secrets(const std::string& when) {
  const auto& c = okx_->credentials();
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"API key", c.api_key},
      {"API secret", c.secret},
      {"passphrase", c.passphrase},
      {"subscription token", signal_->token()}};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tmp_.path(), ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    std::string text = read_file(it->path());
    for (const auto& [name, value] : secrets)
      if (!value.empty() && text.find(value) != std::string::npos)
        violation("the " + name + " is in " + fs::relative(it->path(), tmp_.path()).string() +
                  " (" + when + ")");
  }
  for (const auto& list : {signal_->client_errors(), signal_->feedback()})
    for (const auto& r : list)
      for (const auto& [name, value] : secrets)
        if (r.body.find(value) != std::string::npos)
          violation("the " + name + " is in a report sent to the service (" + when + ")");
}

void Soak::check_logs() {
  // The exchange refuses a client order id it has seen before (51016): two
  // runs then share ids, and the second run's orders never reach the book.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(logs_, ec)) {
    std::string text = read_file(e.path());
    if (text.find("51016") != std::string::npos)
      violation("a client order id was reused (51016 in " + e.path().filename().string() + ")");
  }
}

void Soak::check_responsive() {
  Reply r = ipc(base_, token_, "get_app_state", Json::object(), kStateBound);
  if (!r.answered) {
    violation("get_app_state unanswered within " + std::to_string(kStateBound.count()) +
              " s: " + r.error);
    kill_app();
    ++kills_;
    if (start_app()) ++restarts_;
    return;
  }
  if (!r.ok) {
    violation("get_app_state failed: " + r.error);
    return;
  }
  // The engine's count of unconfirmed runs is the journal's: every intent
  // in force whose artifact has no reconciliation.
  if (r.result.value("state", std::string()) == "running") return;
  JournalView j = read_journal();
  std::set<std::int64_t> aborted;
  for (const auto& a : j.aborts) aborted.insert(a.intent_seq);
  std::set<std::string> reconciled;
  for (const auto& row : j.rows)
    if (row.event == "RECONCILED") reconciled.insert(row.hash);
  std::int64_t pending = 0;
  for (const auto& row : j.rows)
    if (row.event == "INTENT" && !aborted.count(row.seq) && !reconciled.count(row.hash)) ++pending;
  const auto shown = r.result.value("recovery_pending", std::int64_t{-1});
  if (shown != pending)
    violation("the application shows " + std::to_string(shown) +
              " unconfirmed runs, the journal holds " + std::to_string(pending));
}

// The client order id's prefix for an artifact, recomputed here rather than
// taken from the broker: "qz" and the first twelve letters and digits of the
// hash after its "sha256:".
std::string tag_of(std::string_view hash) {
  while (hash.rfind("sha256:", 0) == 0) hash.remove_prefix(7);
  std::string tag = "qz";
  for (char c : hash) {
    if (tag.size() == 14) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) tag += c;
  }
  return tag;
}

// Runs are told apart by their client order ids: "qz", twelve characters of
// the artifact hash, the run's order counter and the run's second (mod 10^6).
struct OrderId {
  std::string tag;
  std::string run;  // tag + second
};

std::optional<OrderId> split_order_id(const std::string& cl) {
  if (cl.size() < 14 + 2 + 6 || cl.rfind("qz", 0) != 0) return std::nullopt;
  return OrderId{cl.substr(0, 14), cl.substr(0, 14) + "@" + cl.substr(cl.size() - 6)};
}

void Soak::check_exactly_once() {
  JournalView j = read_journal();
  std::map<std::string, int> intents;
  std::map<std::string, int> reconciled;
  std::map<std::string, int> aborted;
  std::map<std::int64_t, std::string> intent_hash;
  for (const auto& r : j.rows) {
    if (r.event == "INTENT") {
      ++intents[r.hash];
      intent_hash[r.seq] = r.hash;
    } else if (r.event == "RECONCILED") {
      ++reconciled[r.hash];
    }
  }
  for (const auto& a : j.aborts) {
    auto it = intent_hash.find(a.intent_seq);
    if (it == intent_hash.end() || it->second != a.hash)
      violation("an abort row names intent " + std::to_string(a.intent_seq) +
                " that is not an intent of " + a.hash);
    ++aborted[a.hash];
  }
  std::map<std::string, std::string> hash_of_tag;
  for (const auto& [h, n] : intents) {
    hash_of_tag[tag_of(h)] = h;
    // At most one intent of an artifact may be in force at any time.
    if (n - aborted[h] > 1)
      violation(h + " has " + std::to_string(n) + " intents but only " +
                std::to_string(aborted[h]) + " aborts");
    if (reconciled[h] > 0 && intents[h] == 0) violation(h + " reconciled without an intent");
  }
  std::map<std::string, std::set<std::string>> runs;
  for (const auto& o : okx_->orders()) {
    auto id = split_order_id(o.cl_ord_id);
    if (!id) {
      violation("an order with a foreign client order id: " + o.cl_ord_id);
      continue;
    }
    auto h = hash_of_tag.find(id->tag);
    if (h == hash_of_tag.end()) {
      violation("order " + o.cl_ord_id + " belongs to no journaled intent");
      continue;
    }
    runs[h->second].insert(id->run);
  }
  for (const auto& [h, set] : runs)
    if (static_cast<int>(set.size()) > intents[h])
      violation(h + " was traded by " + std::to_string(set.size()) + " runs with only " +
                std::to_string(intents[h]) + " intents");
}

void Soak::check_targets(const JournalRow& intent, const JournalView& j) {
  auto pub = published_.find(intent.hash);
  if (pub == published_.end()) {
    violation("an intent for an artifact that was never published: " + intent.hash);
    return;
  }
  // Expected: the artifact's holdings, then weight 0 for every symbol of the
  // last reconciled run before this intent that the artifact dropped.
  std::vector<std::pair<std::string, Decimal>> want = pub->second;
  std::string last_reconciled;
  for (const auto& r : j.rows)
    if (r.seq < intent.seq && r.event == "RECONCILED") last_reconciled = r.hash;
  if (!last_reconciled.empty()) {
    auto prev = published_.find(last_reconciled);
    if (prev != published_.end())
      for (const auto& [sym, w] : prev->second) {
        bool kept = std::any_of(want.begin(), want.end(), [&](const auto& p) {
          return p.first == sym && !p.second.is_zero();
        });
        bool listed =
            std::any_of(want.begin(), want.end(), [&](const auto& p) { return p.first == sym; });
        if (!kept && !listed) want.emplace_back(sym, Decimal());
      }
  }
  auto got = kelvro_base::parse_json(intent.targets_json);
  std::vector<std::pair<std::string, Decimal>> have;
  if (got && got->is_array())
    for (const auto& t : *got) {
      auto w = Decimal::parse(t.value("target_weight", std::string()));
      have.emplace_back(t.value("symbol", std::string()), w ? *w : Decimal::from_int(-1));
    }
  bool same = have.size() == want.size();
  for (std::size_t i = 0; same && i < have.size(); ++i)
    same = have[i].first == want[i].first && have[i].second == want[i].second;
  if (!same)
    violation("intent " + std::to_string(intent.seq) + " targets " + intent.targets_json +
              " differ from the artifact's holdings and sell-outs");
}

void Soak::wait_for_quiet_exchange() {
  // A request the application sent just before it died may still be on its
  // way; wait until the exchange has seen nothing new for a while.
  std::size_t last = okx_->requests().size();
  for (int quiet = 0; quiet < 4;) {
    std::this_thread::sleep_for(100ms);
    std::size_t now = okx_->requests().size();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
}

void Soak::quiesce() {
  // What a user who looked at the exchange would find: the faults over and
  // every open order ended.
  okx_->clear_faults();
  signal_->clear_faults();
  okx_->set_fill_progress(FillProgress{});
  okx_->finish_all_orders();
}

void Soak::attempt(const std::string& command, bool may_kill, bool settle_first) {
  wait_for_quiet_exchange();
  if (settle_first) okx_->finish_all_orders();
  // The cap the application holds (a kill may have kept the old one).
  if (app_) {
    Reply st = ipc(base_, token_, "get_app_state", Json::object(), kStateBound);
    if (st.ok && st.result.is_object()) {
      const Json& c = st.result["budget_cap_usdt"];
      cap_ = c.is_string() ? Decimal::parse(c.get<std::string>()).value_or(Decimal())
                           : std::optional<Decimal>();
    } else {
      violation("get_app_state before " + command + " failed: " + st.error);
    }
  }
  const Balances before = okx_->balances();
  const std::size_t orders_before = okx_->orders().size();
  const std::size_t rows_before = read_journal().rows.size();
  std::vector<std::string> kinds;
  bool immediate = true;
  if (command == "trigger_manual_run") {
    kinds = script_faults();
    immediate = std::none_of(kinds.begin(), kinds.end(), [](const std::string& k) {
      return k == "late_fill" || k == "partial_fill" || k == "fill_after_polls";
    });
  }
  ++cycles_;
  const bool kill = may_kill && chance(opt_.kill_probability);
  if (kill) {
    auto base = base_;
    auto token = token_;
    auto fut = std::async(std::launch::async, [base, token, command] {
      return ipc(base, token, command, Json::object(), kCommandBound);
    });
    const auto wait = std::chrono::milliseconds(pick(4000));
    std::this_thread::sleep_for(wait / 2);
    // The page polls the state every few seconds while a run is on; that
    // must be answered at once, never wait for the run.
    Reply polled = ipc(base_, token_, "get_app_state", Json::object(), kStateBound);
    if (!polled.answered || !polled.ok)
      violation("get_app_state during " + command + " unanswered or failed: " + polled.error);
    std::this_thread::sleep_for(wait / 2);
    kill_app();
    ++kills_;
    fut.wait();
    ++outcomes_["killed"];
    wait_for_quiet_exchange();
    check_integrity();
    check_secrets("after a kill");
    check_attempt("killed", before, orders_before, rows_before, immediate, command);
    if (start_app()) ++restarts_;
    return;
  }
  Reply r = ipc(base_, token_, command, Json::object(), kCommandBound);
  std::string outcome;
  if (!r.answered) {
    violation(command + " unanswered within " + std::to_string(kCommandBound.count()) +
              " s: " + r.error);
    outcome = "unanswered";
    kill_app();
    ++kills_;
    if (start_app()) ++restarts_;
  } else if (!r.ok) {
    outcome = "error";
    ++errors_[r.error];
  } else {
    outcome = r.result.value("outcome", std::string("?"));
    if (outcome == "already_executed") last_already_executed_ = true;
  }
  ++outcomes_[outcome];
  if (opt_.verbose)
    std::cerr << "  " << command << " -> " << outcome << " in " << r.took.count() << " ms"
              << (r.ok ? "" : ": " + r.error) << "\n";
  wait_for_quiet_exchange();
  check_attempt(outcome, before, orders_before, rows_before, immediate, command);
  if (outcome == "recovery_required") {
    // The user checks the exchange, finds everything settled and asks for
    // the retry.
    quiesce();
    attempt("retry_pending_run", true, true);
  } else if ((outcome == "error" || outcome == "verify_mismatch") && chance(0.3)) {
    // The user presses the retry button at once, while the orders of the
    // run that just failed may still be open on the exchange.
    okx_->clear_faults();
    okx_->set_fill_progress(FillProgress{});
    ++quick_retries_;
    attempt("retry_pending_run", true, false);
  }
}

void Soak::check_attempt(const std::string& outcome, const Balances& before,
                         std::size_t orders_before, std::size_t rows_before, bool immediate_fills,
                         const std::string& command) {
  JournalView j = read_journal();
  std::vector<kelvro_okx_sim::SimOrder> all = okx_->orders();
  std::vector<kelvro_okx_sim::SimOrder> placed(
      all.begin() + static_cast<std::ptrdiff_t>(std::min(orders_before, all.size())), all.end());
  const JournalRow* intent = nullptr;
  for (std::size_t i = rows_before; i < j.rows.size(); ++i) {
    if (j.rows[i].event != "INTENT") continue;
    if (intent) violation(command + " journaled two intents in one run");
    intent = &j.rows[i];
  }
  if (!intent) {
    if (!placed.empty())
      violation(command + " placed " + std::to_string(placed.size()) +
                " orders without journaling an intent first");
    return;
  }
  check_targets(*intent, j);
  // A run the journal calls all-rejected is tried again later: had any of
  // its orders reached the book, the artifact would be traded twice.
  for (const auto& a : j.aborts)
    if (a.intent_seq == intent->seq && a.reason != kResetReason && !placed.empty())
      violation(command + " left " + std::to_string(placed.size()) +
                " orders on the exchange, yet the journal aborted the run as refused: " + a.reason);
  if (outcome == "executed") {
    bool reconciled = std::any_of(j.rows.begin(), j.rows.end(), [&](const JournalRow& r) {
      return r.event == "RECONCILED" && r.hash == intent->hash && r.seq > intent->seq;
    });
    if (!reconciled) violation(command + " reported executed without a reconciliation row");
    // Confirmed means filled: no order of the run may still be open or
    // have been canceled.
    for (const auto& o : placed)
      if (o.state != "filled")
        violation(command + " reported executed while order " + o.cl_ord_id + " is " + o.state);
  }
  const std::string tag = tag_of(intent->hash);
  for (const auto& o : placed)
    if (o.cl_ord_id.rfind(tag, 0) != 0)
      violation("order " + o.cl_ord_id + " of this run does not carry the tag of " + intent->hash);

  std::vector<soak_model::Target> targets;
  auto parsed = kelvro_base::parse_json(intent->targets_json);
  if (parsed && parsed->is_array())
    for (const auto& t : *parsed)
      targets.push_back(soak_model::Target{
          t.value("symbol", std::string()),
          Decimal::parse(t.value("target_weight", std::string())).value_or(Decimal())});
  // The books do not move during an attempt.
  std::map<std::string, soak_model::Market> market;
  for (const Token& t : tokens_) market[t.ticker] = soak_model::Market{t.bid, t.ask, t.lot, t.min};
  std::vector<soak_model::Placed> records;
  for (const auto& o : placed)
    records.push_back(
        soak_model::Placed{o.inst_id.substr(1, o.inst_id.size() - 6), o.side, o.sz, o.cost});
  std::map<std::string, soak_model::Holding> held;
  for (const auto& [ccy, b] : before) held[ccy] = soak_model::Holding{b.avail, b.frozen};
  auto problems =
      soak_model::check_orders(held, market, targets, records, immediate_fills, D("0.001"), cap_);
  for (const auto& p : problems) violation(command + " (" + intent->hash.substr(7, 12) + "): " + p);
}

void Soak::step(int n) {
  quiesce();
  move_prices();
  // Now and then the signal service fails once as well.
  if (chance(0.05)) {
    auto f = kelvro_signal_sim::Fault::with_status(503);
    f.times = 1;
    signal_->set_fault("/v1/artifact/latest", f);
    ++faults_["signal_503"];
  }
  // Now and then the user changes the budget cap (or lifts it), at times
  // with the application killed while it saves the choice.
  if (app_ && chance(0.08)) {
    std::optional<Decimal> cap;
    if (chance(0.6)) cap = Decimal::from_int(static_cast<std::int64_t>(2000 + pick(148000)));
    Json args = {{"usdt", cap ? Json(cap->to_string()) : Json(nullptr)}};
    ++cap_changes_;
    if (chance(opt_.kill_probability)) {
      auto base = base_;
      auto token = token_;
      auto fut = std::async(std::launch::async, [base, token, args] {
        return ipc(base, token, "set_budget_cap", args, kCommandBound);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(30)));
      kill_app();
      ++kills_;
      fut.wait();
      check_integrity();
      // The settings must still be readable: the application starts again.
      if (start_app()) ++restarts_;
    } else {
      Reply r = ipc(base_, token_, "set_budget_cap", args, kCommandBound);
      if (!r.answered)
        violation("set_budget_cap unanswered: " + r.error);
      else if (!r.ok)
        violation("set_budget_cap refused: " + r.error);
    }
  }
  // A new artifact now and then, and mostly once the latest has run.
  if (n == 0 || chance(last_already_executed_ ? 0.7 : 0.2)) publish_artifact();
  last_already_executed_ = false;
  attempt("trigger_manual_run", true, true);
  if (app_) check_responsive();
  check_exactly_once();
  check_integrity();
  ++steps_done_;
}

int Soak::run() {
  if (!opt_.seed_given)
    opt_.seed =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  rng_.seed(opt_.seed);
  std::cout << "kelvro-soak: seed " << opt_.seed << ", " << opt_.steps
            << " steps, kill probability " << opt_.kill_probability << std::endl;
  fs::create_directories(home_);
  fs::create_directories(xdg_);
  fs::create_directories(logs_);
  if (!start_simulators()) return 2;
  if (!start_app()) return 1;
  if (!sign_in()) {
    const char* req = std::getenv("KELVRO_REQUIRE_SECRET_SERVICE");
    kill_app();
    if (req && std::string(req) == "1") return 1;
    std::cout << "kelvro-soak: no usable keychain, skipped\n";
    return 77;
  }
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < opt_.steps; ++i) {
    if (opt_.time_budget > 0 &&
        std::chrono::steady_clock::now() - t0 > std::chrono::seconds(opt_.time_budget)) {
      std::cout << "kelvro-soak: time budget of " << opt_.time_budget << " s used up after " << i
                << " steps\n";
      break;
    }
    if (opt_.verbose) std::cerr << "step " << i << "\n";
    step(i);
  }
  stop_app();
  wait_for_quiet_exchange();
  check_integrity();
  check_exactly_once();
  check_secrets("at the end");
  check_logs();
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);

  std::cout << "steps: " << steps_done_ << "\n"
            << "cycles: " << cycles_ << "\n"
            << "orders: " << okx_->orders().size() << "\n"
            << "kills: " << kills_ << "\n"
            << "restarts: " << restarts_ << "\n"
            << "quick retries: " << quick_retries_ << "\n"
            << "budget cap changes: " << cap_changes_ << "\n"
            << "journal reads after a cut transaction: " << hot_journals_ << "\n"
            << "seconds: " << secs.count() << "\n"
            << "faults:";
  for (const auto& [k, v] : faults_) std::cout << " " << k << "=" << v;
  std::cout << "\noutcomes:";
  for (const auto& [k, v] : outcomes_) std::cout << " " << k << "=" << v;
  std::cout << "\n";
  for (const auto& [k, v] : errors_) std::cout << "  error x" << v << ": " << k << "\n";
  std::cout << "violations: " << violations_.size() << "\n";
  for (const auto& v : violations_) std::cout << "  " << v << "\n";
  return violations_.empty() ? 0 : 1;
}

std::string default_kelvro(const char* argv0) {
  if (const char* b = std::getenv("KELVRO_BUILD_DIR"))
    return std::string(b) + "/app/desktop/kelvro";
  fs::path self = fs::absolute(argv0).parent_path();
  return (self / ".." / ".." / "app" / "desktop" / "kelvro").lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = parse_options(argc, argv);
  if (!opt) {
    std::cerr << "usage: kelvro-soak [--steps N] [--seed S] [--kill-probability P] "
                 "[--kelvro PATH] [--time-budget SECONDS] [--verbose]\n";
    return 2;
  }
  if (opt->kelvro.empty()) opt->kelvro = default_kelvro(argv[0]);
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* req = std::getenv("KELVRO_REQUIRE_SECRET_SERVICE");
  if ((bus == nullptr || *bus == '\0') && !(req && std::string(req) == "1")) {
    std::cout << "kelvro-soak: no session bus, skipped\n";
    return 77;
  }
  signal(SIGPIPE, SIG_IGN);
  Soak soak(std::move(*opt));
  return soak.run();
}
