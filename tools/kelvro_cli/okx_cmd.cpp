// kelvro-cli okx [--base-url URL [--ca-file PEM]] [--region global|eea|us]
//                [--demo-trading]
//                config|balance|positions|instrument SYMBOL|quote SYMBOL
//
// --region picks the OKX entity's host (global by default; --base-url still
// wins) and --demo-trading sends every request to the demo-trading account.
// --ca-file trusts a stand-in exchange's own authority, read with the same
// checks as KELVRO_CA_FILE; only with --base-url, as the real hosts keep the
// system's store.
//
// Read-only look at an OKX account, for checking a key and what the account
// holds. The key comes from OKX_API_KEY, OKX_API_SECRET and
// OKX_API_PASSPHRASE and is never printed. One JSON object on stdout.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/shell/src/assembly.hpp"
#include "app/shell/src/config.hpp"
#include "base/src/json.hpp"
#include "brokers/src/environment.hpp"
#include "brokers/src/okx.hpp"
#include "tools/kelvro_cli/commands.hpp"

namespace kelvro_cli {

namespace {

using kelvro_base::OrderedJson;
using namespace kelvro_brokers;

constexpr const char* kOkxUsage =
    "usage: kelvro-cli okx [--base-url URL [--ca-file PEM]] [--region global|eea|us] "
    "[--demo-trading] "
    "config|balance|positions|instrument SYMBOL|quote SYMBOL\n";

// Assigns "ok" before copying the members of o, so a member of that name would overwrite it.
// Returns 0 so that a caller can end with `return print_ok(...)`.
int print_ok(OrderedJson o) {
  OrderedJson out;
  out["ok"] = true;
  for (auto& [k, v] : o.items()) out[k] = v;
  std::printf("%s\n", kelvro_base::dump_compact(out).c_str());
  return 0;
}

// A failed operation is reported as JSON on stdout with exit code 1, while a misused command line
// gets the usage on stderr and exit code 2.
int print_error(const std::string& text) {
  OrderedJson out;
  out["ok"] = false;
  out["error"] = text;
  std::printf("%s\n", kelvro_base::dump_compact(out).c_str());
  return 1;
}

// Amounts leave as JSON strings, so a reader does not round them through a floating-point number.
std::string decimal_text(const kelvro_base::Decimal& d) { return d.to_string(); }

}  // namespace

// Parses and checks the whole command line before anything is opened, then builds one transport.
// The symbol verbs use it without a key; the account verbs read the credentials first and go
// through OkxBroker.
int run_okx(const Args& args) {
  std::optional<std::string> base_url;
  std::optional<std::string> ca_file;
  OkxEnvironment env;
  std::vector<std::string> rest;
  // Options may stand before or after the verb, and a repeated one overwrites the earlier value.
  // An unknown option is not refused here but lands in rest: `config --bogus` then fails the count
  // check with two entries instead of one.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--base-url") {
      if (i + 1 >= args.size()) {
        std::fputs(kOkxUsage, stderr);
        return 2;
      }
      base_url = args[++i];
    } else if (args[i] == "--ca-file") {
      if (i + 1 >= args.size()) {
        std::fputs(kOkxUsage, stderr);
        return 2;
      }
      ca_file = args[++i];
    } else if (args[i] == "--region") {
      // Stays empty both when the value is missing and when parse_region gives nothing, so one
      // check covers both.
      std::optional<OkxRegion> region;
      if (i + 1 < args.size()) region = parse_region(args[i + 1]);
      if (!region) {
        std::fputs(kOkxUsage, stderr);
        return 2;
      }
      env.region = *region;
      ++i;
    } else if (args[i] == "--demo-trading") {
      env.demo_trading = true;
    } else {
      rest.push_back(args[i]);
    }
  }
  // Checked only after the loop, because --ca-file may come before its --base-url.
  if (rest.empty() || (ca_file && !base_url)) {
    std::fputs(kOkxUsage, stderr);
    return 2;
  }
  const std::string verb = rest[0];
  bool needs_symbol = verb == "instrument" || verb == "quote";
  bool known = needs_symbol || verb == "config" || verb == "balance" || verb == "positions";
  // `quote AAPL` needs exactly two entries and `balance` exactly one. The code below relies on
  // this check: the last branch for each group of verbs runs without testing the name again.
  if (!known || rest.size() != (needs_symbol ? 2u : 1u)) {
    std::fputs(kOkxUsage, stderr);
    return 2;
  }

  // The exchange as the engine reaches it: --base-url, or the region's host,
  // marked for demo trading when asked.
  std::string ca_pem;
  // Without --ca-file the text stays empty. A file that cannot be read ends the command here,
  // before a transport is made.
  if (ca_file) {
    auto pem = kelvro_shell::read_ca_file("--ca-file", *ca_file);
    if (!pem) return print_error(pem.error().display());
    ca_pem = std::move(*pem);
  }
  // A given --base-url replaces only the host; env keeps its region and is still passed to
  // for_environment below.
  if (!base_url) base_url = std::string(region_base_url(env.region));
  // The factory is called on the spot, since one command needs a single transport.
  auto transport = kelvro_shell::net_transport_factory(base_url, std::move(ca_pem))();
  if (!transport) return print_error(BrokerError::of_transport(transport.error()).display());
  // Wrapped before the verbs part ways, so the market and the account requests both go through the
  // environment's transport.
  std::unique_ptr<HttpTransport> net = for_environment(std::move(*transport), env);

  // Handled before the credentials are read, so these two verbs work with no key set. This block
  // always returns, which is why net can be moved both here and into the broker below.
  if (needs_symbol) {
    const std::string& symbol = rest[1];
    if (!valid_ticker(symbol))
      return print_error(BrokerError::of(BrokerError::Kind::NotSubmitted,
                                         "지원하지 않는 종목 코드 형식: " + symbol)
                             .display());
    OkxClient client(std::move(net));
    if (verb == "instrument") {
      // The result has two layers: an outer failure is an error, while a success holding no
      // instrument prints "instrument": null and exits 0.
      auto inst = client.spot_instrument(inst_id_for(symbol));
      if (!inst) return print_error(inst.error().display());
      OrderedJson o;
      if (inst->has_value()) {
        const SpotInstrument& si = **inst;
        OrderedJson i;
        i["inst_id"] = si.meta.inst_id;
        i["lot_sz"] = decimal_text(si.meta.lot_sz);
        i["min_sz"] = decimal_text(si.meta.min_sz);
        i["stock"] = si.flags.stock;
        i["usdt_quote"] = si.flags.usdt_quote;
        i["live"] = si.flags.live;
        o["instrument"] = std::move(i);
      } else {
        o["instrument"] = nullptr;
      }
      return print_ok(std::move(o));
    }
    auto q = client.best_bid_ask(inst_id_for(symbol));
    if (!q) return print_error(q.error().display());
    OrderedJson o;
    o["bid"] = decimal_text(q->bid);
    o["ask"] = decimal_text(q->ask);
    return print_ok(std::move(o));
  }

  // std::getenv gives null for an unset variable, and the lambda passes that on to the lookup
  // unchanged.
  auto creds = kelvro_shell::okx_credentials_from_environment(
      [](const char* name) -> const char* { return std::getenv(name); });
  if (!creds)
    return print_error(
        "OKX_API_KEY, OKX_API_SECRET, OKX_API_PASSPHRASE 환경 변수가 모두 필요합니다");
  OkxBroker broker(std::move(net), std::move(*creds));
  if (verb == "config") {
    auto r = broker.read_account_config();
    if (!r) return print_error(r.error().display());
    OrderedJson o;
    o["account_id"] = r->account_id;
    o["account_type"] = r->account_type;
    o["perms"] = r->perms;
    return print_ok(std::move(o));
  }
  if (verb == "balance") {
    auto b = broker.balance();
    if (!b) return print_error(b.error().display());
    OrderedJson o;
    o["currency"] = b->currency;
    o["amount"] = decimal_text(b->amount);
    return print_ok(std::move(o));
  }
  // Only "positions" can reach this point, as the verb check let through no other name.
  auto p = broker.positions();
  if (!p) return print_error(p.error().display());
  // Created as an array up front, so an account without positions prints an empty list.
  OrderedJson list = OrderedJson::array();
  for (const auto& pos : *p) {
    OrderedJson e;
    e["symbol"] = pos.symbol;
    e["quantity"] = decimal_text(pos.quantity);
    // A position without a value gets an explicit null, so the key is present in each entry.
    if (pos.value)
      e["value"] = decimal_text(*pos.value);
    else
      e["value"] = nullptr;
    e["is_cash"] = pos.is_cash;
    list.push_back(std::move(e));
  }
  OrderedJson o;
  o["positions"] = std::move(list);
  return print_ok(std::move(o));
}

}  // namespace kelvro_cli
