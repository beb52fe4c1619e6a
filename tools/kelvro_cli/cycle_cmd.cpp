// kelvro-cli cycle: one headless rebalance cycle (for servers, cron and the
// end-to-end tests).
//
//   kelvro-cli cycle [--budget-cap USDT] [--reset-pending]
//   kelvro-cli cycle --data-dir DIR --signal-url URL --strategy ID --pubkey HEX
//                    [--okx-url URL] [--budget-cap USDT] [--reset-pending]
//
// Without the four flags the command runs on the application's own
// assembly: settings.json in the application's data directory, the tokens
// and the OKX key in the session keychain, the bound account, and the
// configured endpoints (KELVRO_SIGNAL_URL, KELVRO_OKX_URL,
// KELVRO_ARTIFACT_PUBKEY, ... select the custom-endpoints profile). The
// command line and the desktop application then share one journal per
// account, so an artifact cannot be executed twice from two journals.
//
// With the flags (machines without a keychain) the signal token comes from
// KELVRO_SIGNAL_TOKEN and the OKX key from OKX_API_KEY, OKX_API_SECRET and
// OKX_API_PASSPHRASE; none of them is ever printed. The account the key
// belongs to is read back from the exchange and the engine is opened on that
// account's journal under DIR/kelvro.db.
//
// Output: one JSON object on stdout.
//   {"ok":true,"outcome":..,"artifact_hash":..,"detail":..,"alarm":..,
//    "recovery":..,"pending":N,"reset":N|null}            exit 0
//   {"ok":false,"error":".."}                              exit 1
// Wrong usage prints a message on stderr and exits 2.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/core/src/engine.hpp"
#include "app/core/src/source.hpp"
#include "app/core/src/store.hpp"
#include "app/shell/src/assembly.hpp"
#include "app/shell/src/config.hpp"
#include "app/shell/src/credentials.hpp"
#include "app/shell/src/error.hpp"
#include "base/src/crypto.hpp"
#include "base/src/decimal.hpp"
#include "base/src/json.hpp"
#include "base/src/secret.hpp"
#include "brokers/src/okx.hpp"
#include "brokers/src/transport.hpp"
#include "tools/kelvro_cli/commands.hpp"

namespace kelvro_cli {
namespace {

using kelvro_base::OrderedJson;

constexpr const char* kCycleUsage =
    "usage: kelvro-cli cycle [--budget-cap USDT] [--reset-pending]\n"
    "         (the application's settings, keychain and data directory)\n"
    "       kelvro-cli cycle --data-dir DIR --signal-url URL --strategy ID --pubkey HEX\n"
    "                        [--okx-url URL] [--budget-cap USDT] [--reset-pending]\n"
    "environment: KELVRO_SIGNAL_TOKEN, OKX_API_KEY, OKX_API_SECRET, OKX_API_PASSPHRASE\n"
    "             (with the flags); KELVRO_SIGNAL_URL, KELVRO_SITE_URL, KELVRO_OKX_URL,\n"
    "             KELVRO_ARTIFACT_PUBKEY, KELVRO_UPDATER_PUBKEY (custom-endpoints profile)\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "kelvro-cli cycle: %s\n%s", why.c_str(), kCycleUsage);
  return 2;
}

void print_json(const OrderedJson& j) {
  std::string text = kelvro_base::dump_compact(j) + "\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

int fail_json(const std::string& error) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = false;
  j["error"] = error;
  print_json(j);
  return 1;
}

// Reads a required secret from the environment into a SecretString.
std::optional<kelvro_base::SecretString> secret_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return kelvro_base::SecretString(std::string_view(v));
}

// Secrets travel in request headers, so a URL must either use TLS or stay on
// this machine. The HTTP client refuses any other URL before sending; this
// asks it the same question up front, to answer with a usage error.
bool url_keeps_secrets_safe(std::string_view url) {
  return kelvro_base::check_url(url).has_value();
}

std::string_view outcome_kind(kelvro_core::PollOutcome::Kind k) {
  using K = kelvro_core::PollOutcome::Kind;
  switch (k) {
    case K::Idle:
      return "idle";
    case K::Executed:
      return "executed";
    case K::AlreadyExecuted:
      return "already_executed";
    case K::ArtifactInvalid:
      return "artifact_invalid";
    case K::VerifyMismatch:
      return "verify_mismatch";
    case K::SourceUnavailable:
      return "source_unavailable";
    case K::BrokerUnavailable:
      return "broker_unavailable";
    case K::OrdersNotSubmitted:
      return "orders_not_submitted";
  }
  return "idle";
}

struct CycleArgs {
  std::string data_dir;
  std::string signal_url;
  std::string strategy;
  std::string pubkey_hex;
  std::optional<std::string> okx_url;
  std::optional<kelvro_base::Decimal> budget_cap;
  bool reset_pending = false;
};

// The user's reset when asked for, one cycle, and its report on stdout.
int run_and_report(kelvro_core::KelvroCore& core, bool reset_pending) {
  std::optional<std::size_t> reset;
  if (reset_pending) {
    auto n = core.abandon_pending(std::chrono::system_clock::now());
    if (!n) return fail_json(n.error().display());
    reset = *n;
  }

  auto cycle = core.run_cycle(std::chrono::system_clock::now());
  if (!cycle) return fail_json(cycle.error().display());

  using K = kelvro_core::PollOutcome::Kind;
  const kelvro_core::PollOutcome& o = cycle->outcome;
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  out["outcome"] = std::string(outcome_kind(o.kind));
  if (o.kind == K::Executed || o.kind == K::AlreadyExecuted)
    out["artifact_hash"] = o.hash;
  else
    out["artifact_hash"] = nullptr;
  switch (o.kind) {
    case K::ArtifactInvalid:
      out["detail"] = o.verify_error.display();
      break;
    case K::SourceUnavailable:
      out["detail"] = o.source_error.display();
      break;
    case K::VerifyMismatch:
    case K::BrokerUnavailable:
    case K::OrdersNotSubmitted:
      out["detail"] = o.message;
      break;
    default:
      out["detail"] = nullptr;
      break;
  }
  if (auto alarm = core.take_alarm()) {
    OrderedJson al = OrderedJson::object();
    al["kind"] = std::string(kelvro_core::alarm_kind_text(alarm->kind));
    al["message"] = alarm->message;
    out["alarm"] = al;
  } else {
    out["alarm"] = nullptr;
  }
  if (cycle->recovery) {
    OrderedJson rec = OrderedJson::object();
    rec["reconciled"] = cycle->recovery->reconciled;
    rec["still_pending"] = cycle->recovery->still_pending;
    out["recovery"] = rec;
  } else {
    out["recovery"] = nullptr;
  }
  out["pending"] = core.pending().size();
  if (reset)
    out["reset"] = *reset;
  else
    out["reset"] = nullptr;
  print_json(out);
  return 0;
}

// The application's own assembly: the same settings, keychain items, data
// directory and journal as the desktop application.
int run_on_application_setup(const CycleArgs& a) {
  auto config = kelvro_shell::config_from_environment();
  if (!config) return fail_json(config.error().display());
  auto dir = kelvro_shell::profile_data_dir(*config);
  if (!dir) return fail_json(dir.error().display());
  auto core = kelvro_shell::build_ready_core(*dir, kelvro_shell::production_deps(*config));
  if (!core) return fail_json(core.error().display());
  if (!*core)
    return fail_json(kelvro_shell::ShellError::unconfigured(
                         "서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다")
                         .display());
  // A cap given here narrows this run only; the settings stay as they are.
  if (a.budget_cap) (*core)->set_budget_cap(a.budget_cap);
  return run_and_report(**core, a.reset_pending);
}

}  // namespace

int run_cycle(const Args& args) {
  CycleArgs a;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--reset-pending") {
      a.reset_pending = true;
      continue;
    }
    if (i + 1 >= args.size()) return usage("missing value after " + flag);
    const std::string& value = args[++i];
    if (flag == "--data-dir")
      a.data_dir = value;
    else if (flag == "--signal-url")
      a.signal_url = value;
    else if (flag == "--strategy")
      a.strategy = value;
    else if (flag == "--pubkey")
      a.pubkey_hex = value;
    else if (flag == "--okx-url")
      a.okx_url = value;
    else if (flag == "--budget-cap") {
      auto cap = kelvro_base::Decimal::parse(value);
      if (!cap || !cap->is_positive()) return usage("--budget-cap needs a positive decimal");
      a.budget_cap = *cap;
    } else {
      return usage("unknown argument " + flag);
    }
  }
  if (a.data_dir.empty() && a.signal_url.empty() && a.strategy.empty() && a.pubkey_hex.empty()) {
    // The endpoints come from the configuration there, never from a flag.
    if (a.okx_url) return usage("--okx-url needs the flag form (or KELVRO_OKX_URL)");
    return run_on_application_setup(a);
  }
  if (a.data_dir.empty()) return usage("--data-dir is required");
  if (a.signal_url.empty()) return usage("--signal-url is required");
  if (a.strategy.empty()) return usage("--strategy is required");
  if (a.pubkey_hex.empty()) return usage("--pubkey is required");
  // The id goes into the request URL as it is.
  if (!kelvro_core::is_valid_strategy_id(a.strategy))
    return usage("--strategy must be ASCII letters, digits and _");
  auto key_bytes = kelvro_base::from_hex(a.pubkey_hex);
  if (!key_bytes || key_bytes->size() != 32) return usage("--pubkey needs 64 hexadecimal digits");
  kelvro_core::VerificationKey key{};
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  if (!url_keeps_secrets_safe(a.signal_url))
    return usage("--signal-url must be https:// (http:// only on this machine)");
  if (a.okx_url && !url_keeps_secrets_safe(*a.okx_url))
    return usage("--okx-url must be https:// (http:// only on this machine)");

  auto token = secret_env("KELVRO_SIGNAL_TOKEN");
  auto api_key = secret_env("OKX_API_KEY");
  auto api_secret = secret_env("OKX_API_SECRET");
  auto passphrase = secret_env("OKX_API_PASSPHRASE");
  if (!token) return usage("KELVRO_SIGNAL_TOKEN is not set");
  if (!api_key || !api_secret || !passphrase)
    return usage("OKX_API_KEY, OKX_API_SECRET and OKX_API_PASSPHRASE must all be set");

  // Owner only: the journals there hold the account id and the trading history.
  std::error_code ec = kelvro_core::create_data_directory(a.data_dir);
  if (ec) return fail_json("데이터 디렉터리를 만들 수 없습니다: " + ec.message());

  auto transport = a.okx_url ? kelvro_brokers::NetTransport::with_base_url(*a.okx_url)
                             : kelvro_brokers::NetTransport::okx();
  if (!transport) return fail_json("HTTP 전송 오류: " + transport.error().display());

  kelvro_brokers::ApiCredentials creds{std::move(*api_key), std::move(*api_secret),
                                       std::move(*passphrase)};
  auto broker = std::make_unique<kelvro_brokers::OkxBroker>(
      std::make_unique<kelvro_brokers::NetTransport>(std::move(*transport)), std::move(creds));
  broker->with_budget_cap(a.budget_cap);

  auto report = broker->read_account_config();
  if (!report) return fail_json(report.error().display());
  kelvro_core::AccountMasked account{report->account_id, "okx",
                                     kelvro_shell::masked_label(report->account_id), "okx-api-key"};

  auto source = kelvro_core::HttpSource::create(a.signal_url, std::move(*token), a.strategy);
  if (!source) return fail_json(source.error().display());

  auto core = kelvro_core::KelvroCore::open_for_account(
      std::filesystem::path(a.data_dir) / "kelvro.db", std::move(broker),
      std::make_unique<kelvro_core::HttpSource>(std::move(*source)), key, account);
  if (!core) return fail_json(core.error().display());

  return run_and_report(*core, a.reset_pending);
}

}  // namespace kelvro_cli
