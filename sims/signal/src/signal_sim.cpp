#include "sims/signal/src/signal_sim.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/src/crypto.hpp"
#include "base/src/http.hpp"
#include "base/src/json.hpp"

namespace kelvro_signal_sim {

using kelvro_base::CalendarDate;
using kelvro_base::fail;
using kelvro_base::OrderedJson;
using kelvro_base::Result;

namespace {

// Plain integers, so the quarter arithmetic below can step outside 1 to 12 and then correct itself
// before a date is built.
struct Ymd {
  int y;
  unsigned m;
  unsigned d;
};

// Treats days() as a count from the sys_days epoch, 1970-01-01, and lets the chrono calendar do
// the conversion.
Ymd ymd_of(CalendarDate d) {
  std::chrono::sys_days sd{std::chrono::days{d.days()}};
  std::chrono::year_month_day ymd{sd};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day())};
}

// 24 bytes are a multiple of three, so they encode to exactly 32 characters with no padding. The
// prefix tells the kinds of token apart when reading a request log.
std::string random_token(std::string_view prefix) {
  std::array<std::uint8_t, 24> b{};
  kelvro_base::random_bytes(b.data(), b.size());
  return std::string(prefix) + kelvro_base::base64url_encode(std::string_view(
                                   reinterpret_cast<const char*>(b.data()), b.size()));
}

// The form used both for Published::hash and for the prev_artifact_hash member, so a link can be
// compared as plain text.
std::string hash_of(std::string_view payload) {
  return "sha256:" + kelvro_base::to_hex(kelvro_base::sha256(payload));
}

// A weight of `units` ten-thousandths as plain decimal text ("0.1", "0.3334", "1").
std::string units_text(long units) {
  std::string s = std::to_string(units / 10000);
  long frac = units % 10000;
  if (frac == 0) return s;
  std::string f = std::to_string(frac);
  // Restores the leading zeros that to_string drops: 500 units give "500", then "0500", and after
  // trimming "0.05". Without this step the result would be "0.5". Expects units of zero or more.
  f.insert(0, 4 - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return s + "." + f;
}

// An unknown strategy falls back to the composite pool, so callers always get a non-empty list.
// The lists are static, so the returned reference stays valid. Each holds 14 distinct symbols;
// populate() picks 10 in a row with wrap-around and relies on there being at least 10 to avoid
// duplicates.
const std::vector<std::string>& pool_of(std::string_view strategy_id) {
  static const std::vector<std::string> composite = {"AAPL", "MSFT", "NVDA", "GOOGL", "AMZN",
                                                     "META", "AVGO", "COST", "JPM",   "V",
                                                     "MA",   "LLY",  "UNH",  "HD"};
  static const std::vector<std::string> value = {"JPM", "XOM", "CVX",  "BAC",  "WFC", "PFE", "MRK",
                                                 "KO",  "PEP", "CSCO", "INTC", "VZ",  "IBM", "T"};
  static const std::vector<std::string> momentum = {"NVDA", "META", "AVGO", "TSLA", "NFLX",
                                                    "AMD",  "PLTR", "LLY",  "COST", "ORCL",
                                                    "CRM",  "ADBE", "UBER", "NOW"};
  if (strategy_id == "value_tilt_k10") return value;
  if (strategy_id == "momentum_only_k10") return momentum;
  return composite;
}

// The text is UTF-8, which both the meta tag and the Content-Type set by the "/guide/okx" route
// declare.
const char* kGuidePage =
    "<!doctype html><html lang=ko><meta charset=utf-8><title>OKX API 키 발급 안내</title>"
    "<body><h1>OKX API 키 발급 안내</h1><ol>"
    "<li>OKX 웹사이트에서 API 메뉴를 엽니다.</li>"
    "<li>권한은 읽기와 거래만 선택하고 출금 권한은 선택하지 않습니다.</li>"
    "<li>IP 허용 목록에 앱에 표시된 공인 IP를 추가합니다.</li>"
    "<li>API 키, 시크릿, 패스프레이즈를 앱에 입력합니다.</li></ol></body></html>";

}  // namespace

// A fixed seed gives the same key pair on each run, so a client can keep one public key when no
// seed is passed.
std::array<std::uint8_t, 32> default_seed() { return kelvro_base::sha256("kelvro-signal-sim"); }

// Builds a spec that took effect days_ago days before the current date, with as_of one day
// earlier, the same gap that quarter_spec() uses. A negative days_ago gives a date in the future.
ArtifactSpec effective_today(std::vector<Holding> holdings, int days_ago) {
  const auto effective =
      kelvro_base::CalendarDate::of(std::chrono::system_clock::now()).plus_days(-days_ago);
  ArtifactSpec spec;
  spec.holdings = std::move(holdings);
  spec.effective_from = effective.to_string();
  spec.as_of = effective.plus_days(-1).to_string();
  return spec;
}

CalendarDate quarter_start(CalendarDate d) {
  Ymd x = ymd_of(d);
  // Integer division drops the month to the first of its quarter: August gives (8 - 1) / 3 = 2,
  // then 2 * 3 + 1 = 7, so July.
  return CalendarDate::from_ymd(x.y, ((x.m - 1) / 3) * 3 + 1, 1);
}

// Goes to the start of the quarter first, so any day within a quarter leads to the same result:
// 2025-11-20 becomes 2025-10-01, then month 13, which wraps to 2026-01-01.
CalendarDate next_quarter(CalendarDate q) {
  Ymd x = ymd_of(quarter_start(q));
  unsigned m = x.m + 3;
  int y = x.y;
  if (m > 12) {
    m -= 12;
    ++y;
  }
  return CalendarDate::from_ymd(y, m, 1);
}

namespace {
CalendarDate previous_quarter(CalendarDate q) {
  Ymd x = ymd_of(quarter_start(q));
  // The cast to int comes before the subtraction because x.m is unsigned. January gives 1 - 3 =
  // -2, and adding 12 makes it October of the year before; unsigned arithmetic would wrap to a
  // huge number and miss the test.
  int m = static_cast<int>(x.m) - 3;
  int y = x.y;
  if (m < 1) {
    m += 12;
    --y;
  }
  return CalendarDate::from_ymd(y, static_cast<unsigned>(m), 1);
}
}  // namespace

// Splits the weight evenly over the symbols and dates as_of one day before the effective date. An
// empty list gives a spec without holdings.
ArtifactSpec quarter_spec(const std::vector<std::string>& symbols, CalendarDate effective_from) {
  ArtifactSpec spec;
  spec.effective_from = effective_from.to_string();
  spec.as_of = effective_from.plus_days(-1).to_string();
  long n = static_cast<long>(symbols.size());
  long each = n > 0 ? 10000 / n : 0;
  for (long i = 0; i < n; ++i) {
    // The last holding takes what the division left over, so the weights add up to exactly 1.
    // Three symbols get 3333, 3333 and 10000 - 6666 = 3334 units, that is "0.3333", "0.3333" and
    // "0.3334".
    long units = i + 1 == n ? 10000 - each * (n - 1) : each;
    spec.holdings.push_back(Holding{symbols[static_cast<std::size_t>(i)], units_text(units)});
  }
  return spec;
}

// Produces the exact text that is hashed and signed, so a change in member order or spacing
// changes both the hash and the signature. The ordered JSON type keeps the members in the order
// they are added here.
std::string build_payload(std::string_view strategy_id, const ArtifactSpec& spec,
                          const std::optional<std::string>& prev_hash) {
  // A raw payload is used as it stands: the strategy, the dates, the previous hash and the extra
  // members are then ignored.
  if (spec.raw_payload) return *spec.raw_payload;
  OrderedJson doc = OrderedJson::object();
  doc["schema_version"] = spec.schema_version;
  doc["strategy_id"] = std::string(strategy_id);
  doc["as_of"] = spec.as_of;
  doc["effective_from"] = spec.effective_from;
  OrderedJson holdings = OrderedJson::array();
  for (const auto& h : spec.holdings) {
    OrderedJson e = OrderedJson::object();
    e["symbol"] = h.symbol;
    e["target_weight"] = h.weight;
    holdings.push_back(std::move(e));
  }
  doc["holdings"] = std::move(holdings);
  doc["generated_at"] = spec.generated_at.empty() ? spec.as_of + "T21:00:00Z" : spec.generated_at;
  switch (spec.prev) {
    case PrevLink::Chain:
      // The first artifact of a chain has no predecessor, so the member is left out rather than
      // written as null. PrevLink::Null is the way to get an explicit null.
      if (prev_hash) doc["prev_artifact_hash"] = *prev_hash;
      break;
    case PrevLink::Omit:
      break;
    case PrevLink::Null:
      doc["prev_artifact_hash"] = nullptr;
      break;
    case PrevLink::Custom:
      doc["prev_artifact_hash"] = spec.prev_hash;
      break;
  }
  if (!spec.extra_members.empty()) {
    // Added last, so an extra member with an existing name replaces the value set above. Text that
    // does not parse, or is not an object, is ignored without an error.
    auto extra = kelvro_base::parse_json_ordered(spec.extra_members);
    if (extra && extra->is_object())
      for (auto it = extra->begin(); it != extra->end(); ++it) doc[it.key()] = it.value();
  }
  return kelvro_base::dump_compact(doc);
}

// The payload travels as base64 so that the receiver can verify the signature over the same bytes,
// with no JSON escaping or reformatting in between.
std::string make_envelope(std::string_view payload, const std::array<std::uint8_t, 64>& signature) {
  OrderedJson env = OrderedJson::object();
  env["payload_b64"] = kelvro_base::base64_encode(payload);
  env["signature_b64"] = kelvro_base::base64_encode(
      std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
  return kelvro_base::dump_compact(env);
}

// Maps the names accepted by control_fault(). An unknown name gives nullopt, which is distinct
// from "none", so a typing error is reported instead of silently switching the fault off.
std::optional<EnvelopeFault> envelope_fault_from_name(std::string_view n) {
  if (n == "none") return EnvelopeFault::None;
  if (n == "bad_base64") return EnvelopeFault::BadBase64;
  if (n == "missing_padding") return EnvelopeFault::MissingPadding;
  if (n == "short_signature") return EnvelopeFault::ShortSignature;
  if (n == "foreign_key") return EnvelopeFault::ForeignKey;
  if (n == "not_json") return EnvelopeFault::NotJson;
  if (n == "missing_member") return EnvelopeFault::MissingMember;
  return std::nullopt;
}

// Same contract as envelope_fault_from_name(): "none" is a valid name and nullopt means unknown. A
// new RuleBreak needs an entry here to be reachable over HTTP and a case in rule_variant() to have
// an effect.
std::optional<RuleBreak> rule_break_from_name(std::string_view n) {
  static const std::pair<std::string_view, RuleBreak> names[] = {
      {"none", RuleBreak::None},
      {"unknown_member", RuleBreak::UnknownMember},
      {"schema_version", RuleBreak::SchemaVersion},
      {"empty_holdings", RuleBreak::EmptyHoldings},
      {"empty_symbol", RuleBreak::EmptySymbol},
      {"duplicate_symbol", RuleBreak::DuplicateSymbol},
      {"non_positive_weight", RuleBreak::NonPositiveWeight},
      {"weight_sum", RuleBreak::WeightSum},
      {"malformed_prev_hash", RuleBreak::MalformedPrevHash},
      {"chain_mismatch", RuleBreak::ChainMismatch},
      {"missing_prev_hash", RuleBreak::MissingPrevHash},
      {"not_yet_effective", RuleBreak::NotYetEffective},
      {"as_of_after_effective", RuleBreak::AsOfAfterEffective},
      {"as_of_too_old", RuleBreak::AsOfTooOld},
  };
  for (const auto& [name, rule] : names)
    if (name == n) return rule;
  return std::nullopt;
}

// Holds the server and the state behind it. Members are initialized in the order they are
// declared, so options must stay ahead of server_owner, which reads the TLS paths from it, and
// server_owner ahead of the reference to it.
struct SignalSim::Impl {
  // The second key is derived by hashing the seed of the first, so it differs from the real key
  // yet stays the same from run to run. It signs only the ForeignKey envelope fault.
  explicit Impl(const SimOptions& o)
      : options(o),
        key(kelvro_base::ed25519_keypair_from_seed(o.seed.value_or(default_seed()))),
        foreign_key(kelvro_base::ed25519_keypair_from_seed(
            kelvro_base::sha256(kelvro_base::as_text(o.seed.value_or(default_seed()))))) {}

  SimOptions options;
  kelvro_base::Ed25519KeyPair key;
  kelvro_base::Ed25519KeyPair foreign_key;
  // Plain http, or https when the options name a certificate and key.
  std::unique_ptr<httplib::Server> server_owner =
      options.tls_cert.empty()
          ? std::make_unique<httplib::Server>()
          : std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
  httplib::Server& server = *server_owner;
  std::thread thread;
  // Set by the listening thread when the listen call returns and polled by start(), hence atomic.
  std::atomic<bool> listen_done{false};
  // Written once in start() before the listening thread exists, then only read.
  int port = 0;
  // The token given in the options or a random one. It keeps its value even after it has been
  // revoked from access_tokens.
  std::string primary_token;

  // Guards the mutable state below, since handlers run on server threads while the owner calls the
  // public methods. It is not recursive: authorized(), take_fault(), pause() and record() lock it
  // themselves and must be called without it.
  mutable std::mutex mu;
  std::condition_variable stop_cv;
  // The condition that pause() waits for; stopped, by contrast, makes a second stop() return at
  // once.
  bool stopping = false;
  bool stopped = false;

  // Oldest artifact first, so the back of each vector is the one being served. A key may exist
  // with an empty vector, which readers treat as no artifact.
  std::map<std::string, std::vector<Published>> chains;
  // Pairs of date and equity, both kept as text and sent as they are.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> curves;
  // Keyed by the request path without its query string, with at most one fault for each path.
  std::map<std::string, Fault> faults;
  std::set<std::string> access_tokens;
  std::set<std::string> refresh_tokens;
  // What the authorize step saw, kept so that the token step can check the verifier and the
  // redirect against it.
  struct PendingCode {
    std::string challenge;
    std::string redirect_uri;
  };
  std::map<std::string, PendingCode> codes;
  AuthorizeMode authorize_mode = AuthorizeMode::Approve;
  // Unset means that "/api/myip" answers with the address of the caller.
  std::optional<std::string> public_ip;
  std::optional<std::string> update_manifest;
  // Filled by wrap(), so requests to the control paths do not appear here.
  std::vector<RequestRecord> requests;
  std::vector<ReceivedReport> client_errors;
  std::vector<ReceivedReport> feedback;

  // --- signing (mu held or not needed) ---
  Published sign(const std::string& strategy_id, const ArtifactSpec& spec,
                 const std::optional<std::string>& prev_hash,
                 const kelvro_base::Ed25519KeyPair& kp) const {
    Published p;
    p.strategy_id = strategy_id;
    p.spec = spec;
    p.payload = build_payload(strategy_id, spec, prev_hash);
    p.hash = hash_of(p.payload);
    p.signature = kelvro_base::ed25519_sign(p.payload, kp);
    p.envelope = make_envelope(p.payload, p.signature);
    return p;
  }

  // The caller holds mu, or no other thread exists yet, as in start(). The new artifact links to
  // the hash of the current last one; whether the link appears in the payload depends on
  // spec.prev.
  Published append_locked(const std::string& strategy_id, const ArtifactSpec& spec) {
    auto& chain = chains[strategy_id];
    std::optional<std::string> prev;
    if (!chain.empty()) prev = chain.back().hash;
    chain.push_back(sign(strategy_id, spec, prev, key));
    return chain.back();
  }

  // Fills each strategy with a chain of quarterly artifacts and a curve. It takes no lock, so it
  // must run before the server thread starts. The content depends on the date and the options but
  // not on chance, so two sims set up alike on the same day hold the same payloads.
  void populate() {
    CalendarDate today = options.today.value_or(CalendarDate::of(std::chrono::system_clock::now()));
    CalendarDate head = quarter_start(today);
    for (int i = 0; i < options.quarters_back; ++i) head = previous_quarter(head);
    // At least one artifact is made, even when the options ask for zero or fewer quarters.
    int count = std::max(1, options.quarters);
    std::vector<CalendarDate> quarters{head};
    for (int i = 1; i < count; ++i)
      quarters.insert(quarters.begin(), previous_quarter(quarters.front()));
    for (std::string_view sid : kStrategies) {
      const auto& pool = pool_of(sid);
      std::vector<ArtifactSpec> specs;
      for (CalendarDate q : quarters) {
        Ymd x = ymd_of(q);
        // The start index moves on by one each quarter, so neighbouring artifacts differ by one
        // symbol. For 2025 Q1 it is (2025 * 4 + 0) % 14 = 8, giving entries 8 to 13 and then 0 to
        // 3; the next quarter starts at 9, dropping entry 8 and adding entry 4.
        std::size_t start =
            static_cast<std::size_t>(x.y * 4 + static_cast<int>((x.m - 1) / 3)) % pool.size();
        std::vector<std::string> symbols;
        for (std::size_t k = 0; k < 10; ++k) symbols.push_back(pool[(start + k) % pool.size()]);
        specs.push_back(quarter_spec(symbols, q));
      }
      std::string id(sid);
      chains[id].clear();
      for (const auto& s : specs) append_locked(id, s);
      // A curve of 40 quarterly points ending at the latest artifact's quarter.
      std::vector<CalendarDate> dates{head};
      for (int i = 1; i < 40; ++i) dates.insert(dates.begin(), previous_quarter(dates.front()));
      // Kept as an integer so that the points are exact decimals; 10000 stands for an equity of 1.
      long equity = 10000;  // ten-thousandths
      long base = sid == "momentum_only_k10" ? 600 : (sid == "value_tilt_k10" ? 520 : 540);
      std::vector<std::pair<std::string, std::string>> points;
      for (std::size_t k = 0; k < dates.size(); ++k) {
        points.emplace_back(dates[k].to_string(), units_text(equity));
        // Varies the quarterly growth without randomness. The bracket runs from -5 to 5, so the
        // step stays within 450 of the base. For a base of 540, the first step is 540 - 450 = 90,
        // and equity goes from 10000 to 10090, written "1.009". Even the smallest base, 520,
        // leaves a step of 70, so the curve always rises.
        long step = base + (static_cast<long>((k * 37) % 11) - 5) * 90;
        equity = equity * (10000 + step) / 10000;
      }
      curves[id] = std::move(points);
    }
  }

  // --- faults ---
  std::optional<Fault> take_fault(const std::string& path, const std::string& strategy_id) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = faults.find(path);
    if (it == faults.end()) return std::nullopt;
    // A fault meant for another strategy is left alone and keeps its remaining turns.
    if (it->second.strategy_id && *it->second.strategy_id != strategy_id) return std::nullopt;
    // Copied before the countdown, so f.times still holds the turns left including this one. With
    // times = 1 the stored entry drops to 0 and is erased, but f.times is 1 and the fault applies.
    // With times = 0 the entry is erased and the request is served normally.
    Fault f = it->second;
    if (it->second.times) {
      if (--*it->second.times <= 0) faults.erase(it);
      if (*f.times <= 0) return std::nullopt;
    }
    return f;
  }

  // Waits `d` or until the sim stops.
  void pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu);
    // The wait releases mu, so other requests go on during the delay. stop() sets stopping and
    // notifies, which ends the wait early and keeps shutdown from lasting as long as the scripted
    // delay.
    stop_cv.wait_for(lock, d, [&] { return stopping; });
  }

  bool authorized(const httplib::Request& req) {
    std::string h = req.get_header_value("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    // The comparison is case-sensitive, and the size test also rejects a header with the prefix
    // but no token after it.
    if (h.size() <= prefix.size() || h.compare(0, prefix.size(), prefix) != 0) return false;
    std::lock_guard<std::mutex> lock(mu);
    return access_tokens.count(h.substr(prefix.size())) > 0;
  }

  // Called after the handler so that the recorded status is the one sent, including scripted
  // faults and internal errors.
  void record(const httplib::Request& req, const httplib::Response& res) {
    RequestRecord r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    r.authorization = req.get_header_value("Authorization");
    r.content_type = req.get_header_value("Content-Type");
    r.body = req.body;
    r.status = res.status;
    // Taken only for the append; the record is built from the request and response without holding
    // other threads up.
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(std::move(r));
  }

  // The caller holds mu. Both tokens become valid at once and stay so until they are revoked or,
  // for the refresh token, used.
  IssuedTokens issue_locked() {
    IssuedTokens t{random_token("at_"), random_token("rt_")};
    access_tokens.insert(t.access_token);
    refresh_tokens.insert(t.refresh_token);
    return t;
  }

  // --- handlers ---
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, const Fault*)>;

  // Puts the shared steps around a handler: delay, then either the canned answer or the handler,
  // then the record. A fault that has a status or a body replaces the handler altogether, so no
  // authorization check or state change happens. One with only a delay, an envelope or a rule
  // still reaches the handler, which gets it as a pointer that is null when there is no fault.
  httplib::Server::Handler wrap(Handler h) {
    return [this, h](const httplib::Request& req, httplib::Response& res) {
      std::optional<Fault> fault = take_fault(req.path, req.get_param_value("strategy_id"));
      if (fault && fault->delay.count() > 0) pause(fault->delay);
      if (fault && (fault->status || fault->body)) {
        // A fault with only a body answers 200, and one with only a status gets the default error
        // body.
        res.status = fault->status.value_or(200);
        res.set_content(fault->body.value_or(R"({"error":"scripted fault"})"), "application/json");
      } else {
        try {
          h(req, res, fault ? &*fault : nullptr);
        } catch (const std::exception&) {
          res.status = 500;
          res.set_content(R"({"error":"internal"})", "application/json");
        }
      }
      record(req, res);
    };
  }

  static void json_answer(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  }

  // Builds an artifact that follows the latest one and breaks the chosen rule, then signs it with
  // the real key. The signature therefore verifies, and a client has to find the problem in the
  // content. Nothing is added to the chain, so the next request without a fault gets the ordinary
  // head again.
  Published rule_variant(const Published& head, RuleBreak rule) const {
    ArtifactSpec s = head.spec;
    // A raw payload would make build_payload() ignore the changes made below.
    s.raw_payload.reset();
    s.prev = PrevLink::Custom;
    s.prev_hash = head.hash;  // a successor of the latest artifact
    // May fail for a spec with an unusual date; the cases that shift dates then leave them as they
    // are.
    auto ef = CalendarDate::parse(s.effective_from);
    switch (rule) {
      case RuleBreak::None:
        break;
      case RuleBreak::UnknownMember:
        s.extra_members = R"({"unexpected":true})";
        break;
      case RuleBreak::SchemaVersion:
        s.schema_version = 2;
        break;
      case RuleBreak::EmptyHoldings:
        s.holdings.clear();
        break;
      case RuleBreak::EmptySymbol:
        if (!s.holdings.empty()) s.holdings[0].symbol = "";
        break;
      // With two or more holdings the count and the weights stay as they were and only the symbol
      // repeats. With fewer, a holding is added to make a pair, or a single one if the list was
      // empty.
      case RuleBreak::DuplicateSymbol:
        if (s.holdings.size() >= 2)
          s.holdings[1].symbol = s.holdings[0].symbol;
        else
          s.holdings.push_back(s.holdings.empty() ? Holding{"AAPL", "0"} : s.holdings[0]);
        break;
      case RuleBreak::NonPositiveWeight:
        if (!s.holdings.empty()) s.holdings[0].weight = "0";
        break;
      case RuleBreak::WeightSum:
        // Weights that added up to 1 now add up to 1.01, while each single weight is still
        // positive.
        s.holdings.push_back(Holding{"ZZZZ", "0.01"});
        break;
      case RuleBreak::MalformedPrevHash:
        s.prev_hash = "sha256:xyz";
        break;
      case RuleBreak::ChainMismatch:
        // Well formed but not the hash of the head, unlike the malformed case above, so only a
        // comparison with the previous artifact can reveal it.
        s.prev_hash = hash_of("another artifact");
        break;
      case RuleBreak::MissingPrevHash:
        s.prev = PrevLink::Omit;
        break;
      case RuleBreak::NotYetEffective:
        if (ef) {
          // Both dates move together, so as_of stays one day before effective_from and only the
          // start date is out of line.
          s.effective_from = ef->plus_days(400).to_string();
          s.as_of = ef->plus_days(399).to_string();
        }
        break;
      case RuleBreak::AsOfAfterEffective:
        if (ef) s.as_of = ef->plus_days(1).to_string();
        break;
      case RuleBreak::AsOfTooOld:
        // Two days before the effective date, where the ordinary specs have one.
        if (ef) s.as_of = ef->plus_days(-2).to_string();
        break;
    }
    // The nullopt does not drop the link: the previous hash was placed in the spec above, and
    // PrevLink::Custom writes it from there.
    return sign(head.strategy_id, s, std::nullopt, key);
  }

  // Checks in the order 401, 400, 404, then serves the last artifact of the chain. The rule fault
  // is applied first and the envelope fault second, so one fault can combine both. The broken
  // forms are still sent with status 200, which leaves their detection to the client.
  void artifact_latest(const httplib::Request& req, httplib::Response& res, const Fault* fault) {
    if (!authorized(req)) return json_answer(res, 401, R"({"error":"unauthorized"})");
    if (!req.has_param("strategy_id"))
      return json_answer(res, 400, R"({"error":"strategy_id required"})");
    std::string sid = req.get_param_value("strategy_id");
    std::optional<Published> head;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = chains.find(sid);
      // Copied out so that the signing and encoding below run without the lock.
      if (it != chains.end() && !it->second.empty()) head = it->second.back();
    }
    if (!head) return json_answer(res, 404, R"({"error":"no artifact"})");
    Published served = *head;
    if (fault && fault->rule != RuleBreak::None) served = rule_variant(*head, fault->rule);
    EnvelopeFault ef = fault ? fault->envelope : EnvelopeFault::None;
    std::string body = served.envelope;
    std::string payload_b64 = kelvro_base::base64_encode(served.payload);
    auto sig_text = [](const std::uint8_t* d, std::size_t n) {
      return kelvro_base::base64_encode(std::string_view(reinterpret_cast<const char*>(d), n));
    };
    auto env = [](const std::string& p, const std::string& s) {
      OrderedJson j = OrderedJson::object();
      j["payload_b64"] = p;
      j["signature_b64"] = s;
      return kelvro_base::dump_compact(j);
    };
    switch (ef) {
      case EnvelopeFault::None:
        break;
      case EnvelopeFault::BadBase64:
        // "*" is not in the base64 alphabet, so decoding the payload fails while the length and
        // the signature text stay right.
        body = env("*" + payload_b64.substr(1), sig_text(served.signature.data(), 64));
        break;
      case EnvelopeFault::MissingPadding: {
        // Uses the signature because its padding is certain: 64 bytes encode to 88 characters
        // ending in "==", which leaves 86 here. A payload whose length is a multiple of three
        // would have no padding to remove.
        std::string s = sig_text(served.signature.data(), 64);
        while (!s.empty() && s.back() == '=') s.pop_back();
        body = env(payload_b64, s);
        break;
      }
      case EnvelopeFault::ShortSignature:
        // 63 bytes encode to 84 characters without padding, so the text decodes properly and only
        // the length of the signature is wrong.
        body = env(payload_b64, sig_text(served.signature.data(), 63));
        break;
      case EnvelopeFault::ForeignKey: {
        // A correct signature over the same payload, but made with a key other than the published
        // one, so only verification can fail.
        auto sig = kelvro_base::ed25519_sign(served.payload, foreign_key);
        body = make_envelope(served.payload, sig);
        break;
      }
      case EnvelopeFault::NotJson:
        body = "<html>not json</html>";
        break;
      case EnvelopeFault::MissingMember: {
        OrderedJson j = OrderedJson::object();
        j["payload_b64"] = payload_b64;
        body = kelvro_base::dump_compact(j);
        break;
      }
    }
    json_answer(res, 200, body);
  }

  void backtest_curve(const httplib::Request& req, httplib::Response& res, const Fault*) {
    // Has to run before the lock below, because authorized() locks the same mutex.
    if (!authorized(req)) return json_answer(res, 401, R"({"error":"unauthorized"})");
    if (!req.has_param("strategy_id"))
      return json_answer(res, 400, R"({"error":"strategy_id required"})");
    std::string sid = req.get_param_value("strategy_id");
    // Held until the answer is built, since the loop reads the stored points in place.
    std::lock_guard<std::mutex> lock(mu);
    auto it = curves.find(sid);
    // A curve that exists but has no points still answers 200 with an empty array; only a missing
    // one gives 404.
    if (it == curves.end()) return json_answer(res, 404, R"({"error":"no curve"})");
    OrderedJson j = OrderedJson::object();
    j["strategy_id"] = sid;
    OrderedJson pts = OrderedJson::array();
    for (const auto& [as_of, equity] : it->second) {
      OrderedJson p = OrderedJson::object();
      p["as_of"] = as_of;
      p["equity"] = equity;
      pts.push_back(std::move(p));
    }
    j["points"] = std::move(pts);
    json_answer(res, 200, kelvro_base::dump_compact(j));
  }

  // Plays the consent page by redirecting at once, with the outcome picked by authorize_mode.
  // Invalid requests get a 400 and no redirect.
  void authorize(const httplib::Request& req, httplib::Response& res, const Fault*) {
    std::string redirect = req.get_param_value("redirect_uri");
    std::string challenge = req.get_param_value("code_challenge");
    std::string state = req.get_param_value("state");
    // Only a loopback redirect: "http://127.0.0.1:{port}" then "/" or the end.
    constexpr std::string_view kLoopback = "http://127.0.0.1:";
    bool redirect_ok = redirect.rfind(kLoopback, 0) == 0;
    if (redirect_ok) {
      std::size_t i = kLoopback.size();
      std::size_t digits = 0;
      while (i < redirect.size() && redirect[i] >= '0' && redirect[i] <= '9') ++i, ++digits;
      redirect_ok = digits >= 1 && digits <= 5 && (i == redirect.size() || redirect[i] == '/');
    }
    // The redirect is copied into the Location header, so spaces, line breaks and other control
    // characters are refused. The cast keeps bytes above 0x7f from counting as negative where char
    // is signed.
    redirect_ok = redirect_ok && std::none_of(redirect.begin(), redirect.end(), [](char c) {
                    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
                  });
    // A SHA-256 digest is 32 bytes, which is 43 characters of base64url without padding; other
    // lengths cannot match what token_endpoint() computes.
    bool challenge_ok = challenge.size() == 43 && kelvro_base::base64url_decode(challenge);
    if (!redirect_ok || !challenge_ok || !req.has_param("state"))
      return json_answer(res, 400, R"({"error":"invalid_request"})");
    std::string code = random_token("c_");
    AuthorizeMode mode;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Stored in each mode, including the two that do not send the code to the client.
      codes[code] = PendingCode{challenge, redirect};
      mode = authorize_mode;
    }
    // The redirect may already have a query of its own, in which case the new parameters are
    // appended to it.
    std::string location = redirect + (redirect.find('?') == std::string::npos ? "?" : "&");
    switch (mode) {
      case AuthorizeMode::Approve:
        location +=
            "code=" + kelvro_base::url_encode(code) + "&state=" + kelvro_base::url_encode(state);
        break;
      case AuthorizeMode::WrongState:
        location += "code=" + kelvro_base::url_encode(code) +
                    "&state=" + kelvro_base::url_encode(state + "x");
        break;
      case AuthorizeMode::NoCode:
        location += "state=" + kelvro_base::url_encode(state);
        break;
      case AuthorizeMode::Deny:
        location += "error=access_denied&state=" + kelvro_base::url_encode(state);
        break;
    }
    res.status = 302;
    res.set_header("Location", location);
    res.set_content("", "text/plain");
  }

  // Exchanges a code or a refresh token for a new pair. The parameters are read from a JSON object
  // in the body, not from a form.
  void token_endpoint(const httplib::Request& req, httplib::Response& res, const Fault*) {
    auto parsed = kelvro_base::parse_json(req.body);
    if (!parsed || !parsed->is_object())
      return json_answer(res, 400, R"({"error":"invalid_request"})");
    const auto& j = *parsed;
    // A member that is missing and one that is not a string both give nullopt, so the checks below
    // treat them alike. A missing grant_type thus matches neither branch and ends as unsupported.
    auto str = [&](const char* k) -> std::optional<std::string> {
      auto it = j.find(k);
      if (it == j.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto grant = str("grant_type");
    IssuedTokens issued;
    if (grant == "authorization_code") {
      auto code = str("code");
      auto verifier = str("code_verifier");
      auto redirect = str("redirect_uri");
      if (!code || !verifier || !redirect)
        return json_answer(res, 400, R"({"error":"invalid_request"})");
      // Held from the lookup to the issue, so two requests with the same code cannot both succeed.
      std::lock_guard<std::mutex> lock(mu);
      auto it = codes.find(*code);
      if (it == codes.end()) return json_answer(res, 400, R"({"error":"invalid_grant"})");
      PendingCode pending = it->second;
      codes.erase(it);  // single use, also when the check below fails
      // The PKCE S256 check: hashing the verifier must give the challenge sent to the authorize
      // step. The redirect must also be the same text as before, down to a trailing slash.
      std::string expected =
          kelvro_base::base64url_encode(kelvro_base::as_text(kelvro_base::sha256(*verifier)));
      if (expected != pending.challenge || *redirect != pending.redirect_uri)
        return json_answer(res, 400, R"({"error":"invalid_grant"})");
      issued = issue_locked();
    } else if (grant == "refresh_token") {
      auto rt = str("refresh_token");
      if (!rt) return json_answer(res, 400, R"({"error":"invalid_request"})");
      std::lock_guard<std::mutex> lock(mu);
      // Checks and removes in one step under the lock, so a refresh token works once. Access
      // tokens issued earlier stay valid.
      if (refresh_tokens.erase(*rt) == 0)
        return json_answer(res, 400, R"({"error":"invalid_grant"})");
      issued = issue_locked();  // the old refresh token is gone: rotation
    } else {
      return json_answer(res, 400, R"({"error":"unsupported_grant_type"})");
    }
    OrderedJson out = OrderedJson::object();
    out["access_token"] = issued.access_token;
    out["token_type"] = "Bearer";
    // Only told to the client. The sim runs no timer on tokens, so a test ends one with
    // revoke_access_token() or revoke_all_access_tokens().
    out["expires_in"] = 3600;
    out["refresh_token"] = issued.refresh_token;
    res.set_header("Cache-Control", "no-store");
    json_answer(res, 200, kelvro_base::dump_compact(out));
  }

  // Serves both report paths. No token is required; it only notes whether an Authorization header
  // came along.
  void report(const httplib::Request& req, httplib::Response& res, bool is_feedback) {
    ReceivedReport r{req.body, req.get_header_value("Content-Type"),
                     req.has_header("Authorization")};
    {
      // Stored before the body is parsed, so a report that is then refused with 400 can still be
      // inspected.
      std::lock_guard<std::mutex> lock(mu);
      (is_feedback ? feedback : client_errors).push_back(r);
    }
    auto parsed = kelvro_base::parse_json(req.body);
    if (!parsed || !parsed->is_object())
      return json_answer(res, 400, R"({"error":"invalid_json"})");
    json_answer(res, 200, R"({"ok":true})");
  }

  void myip(const httplib::Request& req, httplib::Response& res, const Fault*) {
    std::optional<std::string> ip;
    {
      std::lock_guard<std::mutex> lock(mu);
      ip = public_ip;
    }
    OrderedJson j = OrderedJson::object();
    // The server listens on loopback only, so without a configured address the answer is a
    // loopback one.
    j["ip"] = ip.value_or(req.remote_addr);
    json_answer(res, 200, kelvro_base::dump_compact(j));
  }

  void update(const httplib::Request&, httplib::Response& res, const Fault*) {
    std::optional<std::string> manifest;
    {
      std::lock_guard<std::mutex> lock(mu);
      manifest = update_manifest;
    }
    // No manifest means no update, answered with 204 and no body. Otherwise the text is sent
    // unchanged and is not checked to be JSON.
    if (!manifest) {
      res.status = 204;
      return;
    }
    json_answer(res, 200, *manifest);
  }

  // --- control paths ---
  void control_advance(const httplib::Request& req, httplib::Response& res, SignalSim& sim) {
    auto p = sim.advance(req.get_param_value("strategy_id"));
    if (!p) return json_answer(res, 404, R"({"error":"no artifact"})");
    OrderedJson j = OrderedJson::object();
    j["strategy_id"] = p->strategy_id;
    j["hash"] = p->hash;
    j["effective_from"] = p->spec.effective_from;
    json_answer(res, 200, kelvro_base::dump_compact(j));
  }

  // An empty body clears the fault for the path; a JSON object replaces it as a whole, so members
  // left out go back to their defaults and are not merged with the earlier fault.
  void control_fault(const httplib::Request& req, httplib::Response& res) {
    std::string path = req.get_param_value("path");
    if (path.empty()) return json_answer(res, 400, R"({"error":"path required"})");
    if (req.body.empty()) {
      std::lock_guard<std::mutex> lock(mu);
      faults.erase(path);
      return json_answer(res, 200, R"({"ok":true})");
    }
    auto parsed = kelvro_base::parse_json(req.body);
    if (!parsed || !parsed->is_object())
      return json_answer(res, 400, R"({"error":"invalid_json"})");
    const auto& j = *parsed;
    Fault f;
    // The typed reads throw when a member has the wrong type, which becomes a 400. The fault is
    // stored only after the whole object has been read, so a bad request leaves the earlier one in
    // place.
    try {
      if (j.contains("status")) f.status = j.at("status").get<int>();
      if (j.contains("body")) f.body = j.at("body").get<std::string>();
      if (j.contains("delay_ms")) f.delay = std::chrono::milliseconds(j.at("delay_ms").get<long>());
      if (j.contains("times")) f.times = j.at("times").get<int>();
      if (j.contains("strategy_id")) f.strategy_id = j.at("strategy_id").get<std::string>();
      if (j.contains("envelope")) {
        auto e = envelope_fault_from_name(j.at("envelope").get<std::string>());
        if (!e) return json_answer(res, 400, R"({"error":"unknown envelope fault"})");
        f.envelope = *e;
      }
      if (j.contains("rule")) {
        auto r = rule_break_from_name(j.at("rule").get<std::string>());
        if (!r) return json_answer(res, 400, R"({"error":"unknown rule"})");
        f.rule = *r;
      }
    } catch (const std::exception&) {
      return json_answer(res, 400, R"({"error":"invalid fault"})");
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      faults[path] = f;
    }
    json_answer(res, 200, R"({"ok":true})");
  }

  // Returns just the bodies, as JSON strings even when they are JSON themselves. The content type
  // and the header flag are available through the C++ methods only.
  void control_reports(httplib::Response& res) {
    OrderedJson j = OrderedJson::object();
    OrderedJson ce = OrderedJson::array();
    OrderedJson fb = OrderedJson::array();
    {
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& r : client_errors) ce.push_back(r.body);
      for (const auto& r : feedback) fb.push_back(r.body);
    }
    j["client_errors"] = std::move(ce);
    j["feedback"] = std::move(fb);
    json_answer(res, 200, kelvro_base::dump_compact(j));
  }

  // Has to run before the server listens. The routes keep a reference to sim, which stays valid
  // because stop() joins the server thread before the object goes away.
  void install_routes(SignalSim& sim) {
    server.Get("/v1/artifact/latest",
               wrap([this](auto& q, auto& r, const Fault* f) { artifact_latest(q, r, f); }));
    server.Get("/v1/backtest/curve",
               wrap([this](auto& q, auto& r, const Fault* f) { backtest_curve(q, r, f); }));
    server.Get("/oauth/authorize",
               wrap([this](auto& q, auto& r, const Fault* f) { authorize(q, r, f); }));
    server.Post("/oauth/token",
                wrap([this](auto& q, auto& r, const Fault* f) { token_endpoint(q, r, f); }));
    server.Post("/v1/client-error",
                wrap([this](auto& q, auto& r, const Fault*) { report(q, r, false); }));
    server.Post("/v1/feedback",
                wrap([this](auto& q, auto& r, const Fault*) { report(q, r, true); }));
    server.Get("/api/myip", wrap([this](auto& q, auto& r, const Fault* f) { myip(q, r, f); }));
    server.Get("/guide/okx", wrap([](auto&, auto& r, const Fault*) {
                 r.status = 200;
                 r.set_content(kGuidePage, "text/html; charset=utf-8");
               }));
    server.Get(R"(/dl/app/[^/]+/latest\.json)",
               wrap([this](auto& q, auto& r, const Fault* f) { update(q, r, f); }));
    // The control routes are not wrapped, so a scripted fault cannot block the request that clears
    // it, and they leave no trace in the request log.
    server.Post("/_sim/advance", [this, &sim](auto& q, auto& r) { control_advance(q, r, sim); });
    server.Post("/_sim/fault", [this](auto& q, auto& r) { control_fault(q, r); });
    server.Get("/_sim/reports", [this](auto&, auto& r) { control_reports(r); });
  }
};

SignalSim::SignalSim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Sets up the state, then binds, then starts the thread, so a bad certificate or a busy port is
// reported here as an error value. Once the SignalSim object exists, an early return destroys it
// and so calls stop(), which copes with a thread that was never started.
Result<std::unique_ptr<SignalSim>, std::string> SignalSim::start(SimOptions options) {
  auto impl = std::make_unique<Impl>(options);
  impl->primary_token = options.token.empty() ? random_token("sim_") : options.token;
  // The primary token is an ordinary access token from here on, so revoking it works like revoking
  // an issued one.
  impl->access_tokens.insert(impl->primary_token);
  if (options.populate) impl->populate();
  std::unique_ptr<SignalSim> sim(new SignalSim(std::move(impl)));
  Impl& d = *sim->impl_;
  if (!d.server.is_valid()) return fail(std::string("cannot load the TLS certificate or key"));
  d.install_routes(*sim);
  d.server.set_keep_alive_timeout(1);
  // A client keeps one connection for a whole cycle's requests.
  d.server.set_keep_alive_max_count(1000);
  // An answer goes out in several writes; on a kept connection Nagle's
  // algorithm would hold the last one back until the client's delayed
  // acknowledgement, some 40 ms per request.
  d.server.set_tcp_nodelay(true);
  // Port 0 asks the system for a free port, which url() and port() then report. Binding before the
  // thread starts means the port is known and errors are seen here.
  if (options.port != 0) {
    if (!d.server.bind_to_port("127.0.0.1", options.port))
      return fail("cannot bind 127.0.0.1:" + std::to_string(options.port));
    d.port = options.port;
  } else {
    d.port = d.server.bind_to_any_port("127.0.0.1");
    if (d.port <= 0) return fail(std::string("cannot bind 127.0.0.1 on a free port"));
  }
  // Captures the Impl by reference; it lives on the heap, so moving the returned unique_ptr does
  // not disturb it.
  d.thread = std::thread([&d] {
    d.server.listen_after_bind();
    d.listen_done = true;
  });
  // stop() only takes effect once the server runs: wait for it.
  while (!d.server.is_running()) {
    // The listen call ended before the server was ever seen running. The thread is joined and
    // stopped is set here, so the stop() in the destructor has nothing left to do.
    if (d.listen_done) {
      d.thread.join();
      d.stopped = true;
      return fail(std::string("server did not start"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return sim;
}

SignalSim::~SignalSim() { stop(); }

// Can be called more than once: the first call sets stopped and later ones return. The lock is
// released before the join because handlers that are still finishing need mu, and joining while
// holding it would deadlock.
void SignalSim::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopping = true;
  }
  // Wakes handlers in pause() first, so the server does not have to wait for their delays to run
  // out.
  impl_->stop_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string SignalSim::url() const {
  // Uses the same test as the choice of server type in Impl, so the scheme and the server have to
  // be changed together.
  return (impl_->options.tls_cert.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") +
         std::to_string(impl_->port);
}
std::uint16_t SignalSim::port() const { return static_cast<std::uint16_t>(impl_->port); }
std::string SignalSim::public_key_hex() const { return kelvro_base::to_hex(impl_->key.public_key); }
std::array<std::uint8_t, 32> SignalSim::public_key() const { return impl_->key.public_key; }
std::string SignalSim::token() const { return impl_->primary_token; }

// Replaces the chain, linking each spec to the one before it in the list. An empty list leaves an
// empty chain, which is served as 404.
std::vector<Published> SignalSim::set_chain(const std::string& strategy_id,
                                            const std::vector<ArtifactSpec>& specs) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->chains[strategy_id].clear();
  for (const auto& s : specs) impl_->append_locked(strategy_id, s);
  return impl_->chains[strategy_id];
}

// Appends without comparing dates with the current head, so a test can also publish out of order.
Published SignalSim::publish(const std::string& strategy_id, const ArtifactSpec& spec) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->append_locked(strategy_id, spec);
}

// Publishes the next quarter's artifact by swapping one holding. The new spec starts from
// defaults, so a raw payload, extra members or a special previous link of the head are not carried
// over. Fails when there is no artifact or its date cannot be parsed.
Result<Published, std::string> SignalSim::advance(const std::string& strategy_id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->chains.find(strategy_id);
  if (it == impl_->chains.end() || it->second.empty())
    return fail("no artifact for " + strategy_id);
  const Published& head = it->second.back();
  auto ef = CalendarDate::parse(head.spec.effective_from);
  if (!ef) return fail("latest artifact has no usable effective_from");
  std::vector<Holding> holdings = head.spec.holdings;
  // The new holding takes over the weight of the one dropped, so the total does not change. With
  // no holdings the single new one gets the full weight of 1.
  std::string dropped_weight = holdings.empty() ? "1" : holdings.front().weight;
  if (!holdings.empty()) holdings.erase(holdings.begin());
  // The next symbol of the strategy's pool after the last holding that is
  // not held (or held before the drop), else a made-up one.
  const auto& pool = pool_of(strategy_id);
  std::set<std::string> held;
  // Filled from the head, not from the shortened list, so the symbol just dropped cannot come
  // straight back.
  for (const auto& h : head.spec.holdings) held.insert(h.symbol);
  std::size_t from = 0;
  if (!head.spec.holdings.empty()) {
    auto pos = std::find(pool.begin(), pool.end(), head.spec.holdings.back().symbol);
    // Starts right after the last holding, which continues the rotation that populate() began. A
    // last holding outside the pool leaves the search starting at 0.
    if (pos != pool.end()) from = static_cast<std::size_t>(pos - pool.begin()) + 1;
  }
  std::string added;
  for (std::size_t k = 0; k < pool.size() && added.empty(); ++k) {
    // Wraps round the end of the pool, so each entry is tried once.
    const std::string& cand = pool[(from + k) % pool.size()];
    if (!held.count(cand)) added = cand;
  }
  // Reached when the whole pool is held. Tries T1, T2 and so on, and ends because the set of held
  // symbols is finite.
  for (int n = 1; added.empty(); ++n)
    if (!held.count("T" + std::to_string(n))) added = "T" + std::to_string(n);
  holdings.push_back(Holding{added, dropped_weight});
  // Counts from the quarter the head falls in, so an effective date of 2025-02-10 leads to
  // 2025-04-01.
  CalendarDate next = next_quarter(*ef);
  ArtifactSpec spec;
  spec.holdings = std::move(holdings);
  spec.effective_from = next.to_string();
  spec.as_of = next.plus_days(-1).to_string();
  // May reallocate the chain, after which the reference head is no longer valid.
  return impl_->append_locked(strategy_id, spec);
}

// Removes the entry, so the service answers 404 and advance() fails until something is published
// again.
void SignalSim::clear_chain(const std::string& strategy_id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->chains.erase(strategy_id);
}

// Returns a copy, so the result stays usable when the chain changes later.
std::optional<Published> SignalSim::latest(const std::string& strategy_id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->chains.find(strategy_id);
  if (it == impl_->chains.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

// Oldest first. An unknown strategy and an empty chain give the same empty result.
std::vector<Published> SignalSim::chain(const std::string& strategy_id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->chains.find(strategy_id);
  if (it == impl_->chains.end()) return {};
  return it->second;
}

// Signs with a key pair made from the given seed and stores nothing. With no previous hash passed
// in, a spec using PrevLink::Chain gets no link member.
Published SignalSim::sign_with(const std::array<std::uint8_t, 32>& seed,
                               const std::string& strategy_id, const ArtifactSpec& spec) const {
  auto kp = kelvro_base::ed25519_keypair_from_seed(seed);
  return impl_->sign(strategy_id, spec, std::nullopt, kp);
}

// Replaces the curve as given, without checking order or number format. An empty list is still a
// curve; use remove_curve() to get a 404.
void SignalSim::set_curve(const std::string& strategy_id,
                          std::vector<std::pair<std::string, std::string>> points) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->curves[strategy_id] = std::move(points);
}

void SignalSim::remove_curve(const std::string& strategy_id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->curves.erase(strategy_id);
}

// Replaces an earlier fault for the path along with its remaining turns. The path must equal the
// request path exactly, without the query.
void SignalSim::set_fault(const std::string& path, Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults[path] = std::move(fault);
}

void SignalSim::clear_fault(const std::string& path) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.erase(path);
}

void SignalSim::clear_faults() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.clear();
}

// Gives a valid pair without going through the authorize and token steps.
IssuedTokens SignalSim::issue_tokens() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->issue_locked();
}

// Leaves refresh tokens alone, so a client that gets a 401 can still refresh. An unknown token is
// ignored.
void SignalSim::revoke_access_token(const std::string& token) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->access_tokens.erase(token);
}

// Includes the primary token, which token() goes on returning although it is no longer accepted.
void SignalSim::revoke_all_access_tokens() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->access_tokens.clear();
}

bool SignalSim::access_token_valid(const std::string& token) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->access_tokens.count(token) > 0;
}

bool SignalSim::refresh_token_valid(const std::string& token) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->refresh_tokens.count(token) > 0;
}

// Takes effect with the next authorize request; codes already handed out can still be exchanged.
void SignalSim::set_authorize_mode(AuthorizeMode mode) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->authorize_mode = mode;
}

// Passing nullopt goes back to answering with the address of the caller.
void SignalSim::set_public_ip(std::optional<std::string> ip) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->public_ip = std::move(ip);
}

void SignalSim::set_update_manifest(std::optional<std::string> json) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->update_manifest = std::move(json);
}

// A copy in the order the requests finished, not the order they arrived, since each is recorded
// after its handler.
std::vector<RequestRecord> SignalSim::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

// Counts exact matches of the path whatever the status, so scripted faults and refused requests
// are included.
std::size_t SignalSim::request_count(std::string_view path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<std::size_t>(
      std::count_if(impl_->requests.begin(), impl_->requests.end(),
                    [&](const RequestRecord& r) { return r.path == path; }));
}

// Clears the request log only; stored client errors and feedback remain.
void SignalSim::clear_requests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
}

// Includes bodies that were refused as invalid JSON, as report() stores them first.
std::vector<ReceivedReport> SignalSim::client_errors() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->client_errors;
}

std::vector<ReceivedReport> SignalSim::feedback() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->feedback;
}

}  // namespace kelvro_signal_sim
