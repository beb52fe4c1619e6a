// A stand-in for the signal service and the product web site, speaking real
// HTTP on 127.0.0.1. Tests start it in-process on a free port; the program
// kelvro-signal-sim runs it for demos.
//
// Served paths:
//   GET  /v1/artifact/latest?strategy_id=ID   envelope of the strategy's latest
//                                             artifact; 404 without one
//   GET  /v1/backtest/curve?strategy_id=ID    the strategy's curve; 404 without one
//        (both need "Authorization: Bearer <valid access token>", 401 otherwise)
//   GET  /oauth/authorize?redirect_uri=..&code_challenge=..&state=..
//                                             approves at once: 302 to
//                                             redirect_uri?code=..&state=..
//   POST /oauth/token                         JSON body; authorization_code (PKCE
//                                             S256 and exact redirect_uri checked,
//                                             code single use) or refresh_token
//                                             (rotated); 400 otherwise
//   POST /v1/client-error, /v1/feedback       kept for inspection; 200 for a JSON
//                                             object, 400 otherwise
//   GET  /api/myip                            {"ip":"<caller address>"}
//   GET  /guide/okx                           the OKX API key guide page (HTML)
//   GET  /dl/app/{target}-{arch}/latest.json  204 (no update) unless a manifest is set
// Control paths for a running program (loopback only, no token):
//   POST /_sim/advance?strategy_id=ID         advance(ID); {"strategy_id","hash",
//                                             "effective_from"} or 404
//   POST /_sim/fault?path=P                   body {"status":N,"body":"..","delay_ms":N,
//                                             "envelope":"bad_base64|missing_padding|
//                                             short_signature|foreign_key|not_json|
//                                             missing_member","rule":"<RuleBreak name>",
//                                             "times":N}; an empty body clears P
//   GET  /_sim/reports                        {"client_errors":[..],"feedback":[..]}
//
// Artifacts are compact JSON documents signed with an Ed25519 key derived from
// the seed. By default each of the three strategies gets a chain of quarterly
// artifacts (effective on the first day of a quarter, as_of the day before,
// linked by prev_artifact_hash) whose latest is effective in the current
// quarter, i.e. on or before today, plus a backtest curve.
//
// Every public member is thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/result.hpp"
#include "base/src/time.hpp"

namespace kelvro_signal_sim {

// The three strategies published by default.
inline constexpr std::array<std::string_view, 3> kStrategies = {
    "composite_equal_k10", "value_tilt_k10", "momentum_only_k10"};

struct Holding {
  std::string symbol;
  std::string weight;  // written into the document as this JSON string
};

// How an artifact names its predecessor.
enum class PrevLink {
  Chain,   // the hash of the strategy's previous artifact (omitted for the first)
  Omit,    // no "prev_artifact_hash" member
  Null,    // "prev_artifact_hash": null
  Custom,  // the text in ArtifactSpec::prev_hash
};

// The content of one artifact. The document is written with its members in
// this order: schema_version, strategy_id, as_of, effective_from, holdings,
// generated_at, prev_artifact_hash.
struct ArtifactSpec {
  std::vector<Holding> holdings;
  std::string as_of;           // "YYYY-MM-DD"
  std::string effective_from;  // "YYYY-MM-DD"
  std::string generated_at;    // empty: "{as_of}T21:00:00Z"
  std::uint32_t schema_version = 1;
  PrevLink prev = PrevLink::Chain;
  std::string prev_hash;      // with PrevLink::Custom
  std::string extra_members;  // JSON object text whose members are appended, e.g. {"x":1}
  // When set, exactly these bytes are signed and served (nothing above is used).
  std::optional<std::string> raw_payload;
};

// An artifact of `holdings` that a run today acts on: effective `days_ago`
// days before today's UTC date, as of the day before that.
ArtifactSpec effective_today(std::vector<Holding> holdings, int days_ago = 0);

// One published artifact.
struct Published {
  std::string strategy_id;
  ArtifactSpec spec;
  std::string payload;  // the signed bytes
  std::string hash;     // "sha256:" + lower-case hex of the payload's SHA-256
  std::array<std::uint8_t, 64> signature{};
  std::string envelope;  // {"payload_b64":"..","signature_b64":".."}
};

// Ways to break the envelope of a served artifact.
enum class EnvelopeFault {
  None,
  BadBase64,       // payload_b64 carries a character outside the alphabet
  MissingPadding,  // signature_b64 without its "=" padding
  ShortSignature,  // signature_b64 decodes to 63 bytes
  ForeignKey,      // a valid envelope signed by another key
  NotJson,         // the body is not JSON
  MissingMember,   // no signature_b64 member
};

// Rules a served artifact can break: a correctly signed variant of the
// strategy's latest artifact is served instead of it.
enum class RuleBreak {
  None,
  UnknownMember,       // an extra top-level member
  SchemaVersion,       // schema_version 2
  EmptyHoldings,       // holdings []
  EmptySymbol,         // the first symbol is ""
  DuplicateSymbol,     // the second symbol repeats the first
  NonPositiveWeight,   // the first weight is "0"
  WeightSum,           // an extra holding of weight "0.01"
  MalformedPrevHash,   // prev_artifact_hash "sha256:xyz"
  ChainMismatch,       // prev_artifact_hash of some other payload
  MissingPrevHash,     // no prev_artifact_hash
  NotYetEffective,     // effective_from 400 days later
  AsOfAfterEffective,  // as_of one day after effective_from
  AsOfTooOld,          // as_of two days before effective_from
};

// A scripted fault for one path (the URL path without its query).
struct Fault {
  std::optional<int> status{};         // answer with this status ...
  std::optional<std::string> body{};   // ... and/or this body (status 200 when only a body is set)
  std::chrono::milliseconds delay{0};  // wait before answering (cut short when the sim stops)
  EnvelopeFault envelope = EnvelopeFault::None;  // artifact path only
  RuleBreak rule = RuleBreak::None;              // artifact path only
  std::optional<std::string> strategy_id{};      // applies only to requests for this strategy
  std::optional<int> times{};  // number of requests it applies to; none = until cleared

  static Fault with_status(int s) {
    Fault f;
    f.status = s;
    return f;
  }
  static Fault with_body(std::string b) {
    Fault f;
    f.body = std::move(b);
    return f;
  }
  static Fault with_delay(std::chrono::milliseconds d) {
    Fault f;
    f.delay = d;
    return f;
  }
  static Fault with_envelope(EnvelopeFault e) {
    Fault f;
    f.envelope = e;
    return f;
  }
  static Fault with_rule(RuleBreak r) {
    Fault f;
    f.rule = r;
    return f;
  }
};

// What the sim saw of one request.
struct RequestRecord {
  std::string method;
  std::string path;
  std::map<std::string, std::string> params;  // decoded query parameters
  std::string authorization;                  // the Authorization header ("" when absent)
  std::string content_type;
  std::string body;
  int status = 0;  // the status answered
};

// A received error report or feedback.
struct ReceivedReport {
  std::string body;
  std::string content_type;
  bool had_authorization = false;
};

struct IssuedTokens {
  std::string access_token;
  std::string refresh_token;
};

// How /oauth/authorize answers.
enum class AuthorizeMode {
  Approve,     // redirect with the code and the state it was given
  WrongState,  // redirect with a code and a different state
  NoCode,      // redirect with the state only
  Deny,        // redirect with error=access_denied and the state
};

struct SimOptions {
  std::uint16_t port = 0;  // 0: a free port
  // Seed of the artifact signing key; none: kDefaultSeed.
  std::optional<std::array<std::uint8_t, 32>> seed;
  std::string token;                               // accepted access token; "" = random
  std::optional<kelvro_base::CalendarDate> today;  // default: today's UTC date
  bool populate = true;                            // publish the default chains and curves
  int quarters = 4;                                // artifacts per default chain
  int quarters_back = 0;  // the latest is effective this many quarters before the current one
  // Serves https with this certificate and key (PEM files) when set.
  std::filesystem::path tls_cert;
  std::filesystem::path tls_key;
};

// The seed used when none is given: SHA-256 of "kelvro-signal-sim".
std::array<std::uint8_t, 32> default_seed();

// First day of the quarter containing `d`, and of the quarter after.
kelvro_base::CalendarDate quarter_start(kelvro_base::CalendarDate d);
kelvro_base::CalendarDate next_quarter(kelvro_base::CalendarDate quarter_first_day);
// An artifact effective on `effective_from` with as_of the day before and
// equal weights (1/n written with up to 4 decimals; the last one takes the rest).
ArtifactSpec quarter_spec(const std::vector<std::string>& symbols,
                          kelvro_base::CalendarDate effective_from);

// The document text of `spec` for `strategy_id`; prev_hash is written when
// spec.prev is Chain and it is set.
std::string build_payload(std::string_view strategy_id, const ArtifactSpec& spec,
                          const std::optional<std::string>& prev_hash);
// {"payload_b64":..,"signature_b64":..} of a payload and signature.
std::string make_envelope(std::string_view payload, const std::array<std::uint8_t, 64>& signature);

class SignalSim {
 public:
  // Binds 127.0.0.1 and starts serving; the error says why it could not.
  static kelvro_base::Result<std::unique_ptr<SignalSim>, std::string> start(
      SimOptions options = {});
  ~SignalSim();  // stops
  SignalSim(const SignalSim&) = delete;
  SignalSim& operator=(const SignalSim&) = delete;

  // Stops serving; waits for requests in progress (delays are cut short).
  void stop();

  std::string url() const;  // "http://127.0.0.1:{port}" ("https://" with a certificate)
  std::uint16_t port() const;
  std::string public_key_hex() const;  // 64 lower-case hex digits
  std::array<std::uint8_t, 32> public_key() const;
  std::string token() const;  // an access token the sim accepts

  // --- artifacts -----------------------------------------------------------
  // Replaces the strategy's chain with these artifacts, linked in order; the
  // last one is served as the latest.
  std::vector<Published> set_chain(const std::string& strategy_id,
                                   const std::vector<ArtifactSpec>& specs);
  // Appends one artifact (linked to the current latest) and serves it.
  Published publish(const std::string& strategy_id, const ArtifactSpec& spec);
  // Publishes the next quarter after the latest: effective on the next
  // quarter's first day, as_of the day before, the first holding dropped and
  // a new symbol added with its weight. Fails when there is no artifact.
  kelvro_base::Result<Published, std::string> advance(const std::string& strategy_id);
  // The strategy has no artifact afterwards (the path answers 404).
  void clear_chain(const std::string& strategy_id);
  std::optional<Published> latest(const std::string& strategy_id) const;
  std::vector<Published> chain(const std::string& strategy_id) const;
  // An artifact signed by a key derived from this seed instead (for tests
  // of foreign signatures outside the server).
  Published sign_with(const std::array<std::uint8_t, 32>& seed, const std::string& strategy_id,
                      const ArtifactSpec& spec) const;

  // --- backtest curves -----------------------------------------------------
  // Points as (as_of, equity) texts, served in this order.
  void set_curve(const std::string& strategy_id,
                 std::vector<std::pair<std::string, std::string>> points);
  void remove_curve(const std::string& strategy_id);

  // --- faults ----------------------------------------------------------------
  void set_fault(const std::string& path, Fault fault);
  void clear_fault(const std::string& path);
  void clear_faults();

  // --- tokens and sign-in ------------------------------------------------------
  // A new access and refresh token pair, as a sign-in would give.
  IssuedTokens issue_tokens();
  void revoke_access_token(const std::string& token);
  void revoke_all_access_tokens();
  bool access_token_valid(const std::string& token) const;
  bool refresh_token_valid(const std::string& token) const;
  void set_authorize_mode(AuthorizeMode mode);

  // --- product web site ------------------------------------------------------
  // The "ip" value /api/myip answers (none: the caller's address).
  void set_public_ip(std::optional<std::string> ip);
  // The update manifest served for every target (none: 204).
  void set_update_manifest(std::optional<std::string> json);

  // --- inspection --------------------------------------------------------------
  std::vector<RequestRecord> requests() const;
  std::size_t request_count(std::string_view path) const;
  void clear_requests();
  std::vector<ReceivedReport> client_errors() const;
  std::vector<ReceivedReport> feedback() const;

  struct Impl;

 private:
  explicit SignalSim(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Names used by the control path for envelope faults and rule breaks.
std::optional<EnvelopeFault> envelope_fault_from_name(std::string_view name);
std::optional<RuleBreak> rule_break_from_name(std::string_view name);

}  // namespace kelvro_signal_sim
