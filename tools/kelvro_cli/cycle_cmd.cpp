// kelvro-cli cycle: one headless rebalance cycle (for servers, cron and the
// end-to-end tests).
//
//   kelvro-cli cycle [--budget-cap USDT] [--reset-pending | --dry-run]
//                    [--region global|eea|us] [--demo-trading]
//   kelvro-cli cycle --data-dir DIR --signal-url URL --strategy ID --pubkey HEX
//                    [--okx-url URL] [--budget-cap USDT] [--reset-pending | --dry-run]
//                    [--region global|eea|us] [--demo-trading]
//
// --region and --demo-trading choose the OKX environment of this run: the
// region's host (unless an OKX URL is configured or given), the demo-trading
// header on every request and the demo journal. On the application's setup
// they pick that environment's key and journal for this run only; the
// settings stay as they are.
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
// account's journal in DIR.
//
// Both forms open the engine as the application does (open_engine) and run
// the cycle through the application's run service, so an outcome has the
// same name here as on the page.
//
// With --dry-run nothing is traded or written: the cycle is planned as the
// page's preview plans it, and that plan is the output (exit 0 whatever its
// status): {"status","artifact_hash","effective_from","equity","orders",
// "skipped","weights","message"}.
//
// Output: one JSON object on stdout.
//   {"ok":true,"outcome":..,"artifact_hash":..,"detail":..,"alarm":..,
//    "recovery":..,"pending":N,"reset":N|null}            exit 0
//   {"ok":false,"error":".."}                              exit 1
// Wrong usage prints a message on stderr and exits 2.
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "app/core/src/engine.hpp"
#include "app/core/src/store.hpp"
#include "app/shell/src/assembly.hpp"
#include "app/shell/src/config.hpp"
#include "app/shell/src/error.hpp"
#include "app/shell/src/preview.hpp"
#include "app/shell/src/run_service.hpp"
#include "base/src/decimal.hpp"
#include "base/src/json.hpp"
#include "tools/kelvro_cli/commands.hpp"

namespace kelvro_cli {
namespace {

using kelvro_base::OrderedJson;

constexpr const char* kCycleUsage =
    "usage: kelvro-cli cycle [--budget-cap USDT] [--reset-pending | --dry-run]\n"
    "                        [--region global|eea|us] [--demo-trading]\n"
    "         (the application's settings, keychain and data directory)\n"
    "       kelvro-cli cycle --data-dir DIR --signal-url URL --strategy ID --pubkey HEX\n"
    "                        [--okx-url URL] [--budget-cap USDT] [--reset-pending | --dry-run]\n"
    "                        [--region global|eea|us] [--demo-trading]\n"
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

template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The user's reset when asked for, one cycle through the run service, and
// its report on stdout. The outcome is named as the application names it;
// the detail is the engine's own text, for the scripts that read it.
int run_and_report(kelvro_core::KelvroCore engine, bool reset_pending) {
  kelvro_shell::CoreHandle handle(kelvro_shell::ShellRuntime(std::move(engine)));
  kelvro_shell::RunService runs;
  auto run = runs.run_manual(handle, /*notifier=*/nullptr, reset_pending, kelvro_shell::kTriggerCli);
  if (!run) return fail_json(run.error().display());
  if (run->reset_failure) return fail_json(run->reset_failure->display());
  if (run->failure) return fail_json(run->failure->display());

  const kelvro_shell::CycleView& view = run->view;
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  out["outcome"] = view.outcome;
  out["artifact_hash"] = or_null(view.artifact_hash);
  out["detail"] = or_null(run->engine_detail);
  if (view.alarm) {
    OrderedJson al = OrderedJson::object();
    al["kind"] = std::string(kelvro_core::alarm_kind_text(view.alarm->kind));
    al["message"] = view.alarm->message;
    out["alarm"] = al;
  } else {
    out["alarm"] = nullptr;
  }
  if (run->recovery) {
    OrderedJson rec = OrderedJson::object();
    rec["reconciled"] = run->recovery->reconciled;
    rec["still_pending"] = run->recovery->still_pending;
    out["recovery"] = rec;
  } else {
    out["recovery"] = nullptr;
  }
  out["pending"] = run->pending;
  out["reset"] = or_null(run->reset);
  print_json(out);
  return 0;
}

// What the cycle would trade, printed and not traded.
int plan_and_report(kelvro_core::KelvroCore engine) {
  auto dto = kelvro_shell::preview_on(engine, std::chrono::system_clock::now());
  print_json(kelvro_shell::to_json(dto));
  return 0;
}

// A cycle, or with `dry_run` its plan only.
int cycle_or_plan(kelvro_core::KelvroCore engine, bool reset_pending, bool dry_run) {
  if (dry_run) return plan_and_report(std::move(engine));
  return run_and_report(std::move(engine), reset_pending);
}

// The application's own assembly: the same settings, keychain items, data
// directory and journal as the desktop application.
int run_on_application_setup(const std::optional<kelvro_base::Decimal>& budget_cap,
                             const std::optional<kelvro_shell::OkxEnvironment>& environment,
                             bool reset_pending, bool dry_run) {
  auto config = kelvro_shell::config_from_environment();
  if (!config) return fail_json(config.error().display());
  auto dir = kelvro_shell::profile_data_dir(*config);
  if (!dir) return fail_json(dir.error().display());
  auto core =
      kelvro_shell::build_ready_core(*dir, kelvro_shell::production_deps(*config), {}, environment);
  if (!core) return fail_json(core.error().display());
  if (!*core)
    return fail_json(
        kelvro_shell::ShellError::unconfigured(kelvro_shell::kUnconfiguredRunText).display());
  // A cap given here narrows this run only; the settings stay as they are.
  if (budget_cap) (*core)->set_budget_cap(budget_cap);
  return cycle_or_plan(std::move(**core), reset_pending, dry_run);
}

// The flags and the environment.
int run_on_flags(const kelvro_shell::EngineFlags& flags, bool reset_pending, bool dry_run) {
  auto inputs = kelvro_shell::engine_inputs_from_flags(
      flags, [](const char* name) -> const char* { return std::getenv(name); });
  if (!inputs) {
    if (inputs.error().usage) return usage(inputs.error().text);
    return fail_json(inputs.error().text);
  }
  // Owner only: the journals there hold the account id and the trading history.
  std::error_code ec = kelvro_core::create_data_directory(flags.data_dir);
  if (ec) return fail_json("데이터 디렉터리를 만들 수 없습니다: " + ec.message());

  auto core = kelvro_shell::open_engine(std::move(*inputs));
  if (!core) return fail_json(core.error().display());
  return cycle_or_plan(std::move(*core), reset_pending, dry_run);
}

}  // namespace

int run_cycle(const Args& args) {
  kelvro_shell::EngineFlags flags;
  bool reset_pending = false;
  bool environment_given = false;
  bool dry_run = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--reset-pending") {
      reset_pending = true;
      continue;
    }
    if (flag == "--demo-trading") {
      flags.environment.demo_trading = true;
      environment_given = true;
      continue;
    }
    if (flag == "--dry-run") {
      dry_run = true;
      continue;
    }
    if (i + 1 >= args.size()) return usage("missing value after " + flag);
    const std::string& value = args[++i];
    if (flag == "--data-dir")
      flags.data_dir = value;
    else if (flag == "--signal-url")
      flags.signal_url = value;
    else if (flag == "--strategy")
      flags.strategy = value;
    else if (flag == "--pubkey")
      flags.pubkey_hex = value;
    else if (flag == "--okx-url")
      flags.okx_url = value;
    else if (flag == "--region") {
      auto region = kelvro_brokers::parse_region(value);
      if (!region) return usage("--region must be global, eea or us");
      flags.environment.region = *region;
      environment_given = true;
    }
    else if (flag == "--budget-cap") {
      auto cap = kelvro_base::Decimal::parse(value);
      if (!cap || !cap->is_positive()) return usage("--budget-cap needs a positive decimal");
      flags.budget_cap = *cap;
    } else {
      return usage("unknown argument " + flag);
    }
  }
  // A reset writes the journal; a plan must not.
  if (reset_pending && dry_run) return usage("--dry-run cannot be combined with --reset-pending");
  if (flags.data_dir.empty() && flags.signal_url.empty() && flags.strategy.empty() &&
      flags.pubkey_hex.empty()) {
    // The endpoints come from the configuration there, never from a flag.
    if (flags.okx_url) return usage("--okx-url needs the flag form (or KELVRO_OKX_URL)");
    return run_on_application_setup(
        flags.budget_cap,
        environment_given ? std::optional<kelvro_shell::OkxEnvironment>(flags.environment)
                          : std::nullopt,
        reset_pending, dry_run);
  }
  return run_on_flags(flags, reset_pending, dry_run);
}

}  // namespace kelvro_cli
