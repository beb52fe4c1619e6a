// kelvro-cli signal latest|curve --url URL --strategy ID
//
// The bearer token comes from the environment variable KELVRO_SIGNAL_TOKEN
// and is never printed. `latest` prints the envelope exactly as received
// (ready for `kelvro-cli artifact verify`), or {"ok":true,"artifact":null}
// when the server has none; `curve` prints {"ok":true,"curve":{..}|null}.
// A signal source error prints {"ok":false,"error":"<text>"} and exits 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/core/src/source.hpp"
#include "base/src/json.hpp"
#include "base/src/secret.hpp"
#include "tools/kelvro_cli/commands.hpp"

namespace kelvro_cli {

namespace {

int usage() {
  std::fputs(
      "usage: kelvro-cli signal latest|curve --url URL --strategy ID\n"
      "  (the token is read from KELVRO_SIGNAL_TOKEN)\n",
      stderr);
  return 2;
}

void print_line(const kelvro_base::OrderedJson& v) {
  std::string text = kelvro_base::dump_compact(v) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int print_error(const kelvro_core::SourceError& e) {
  kelvro_base::OrderedJson out = kelvro_base::OrderedJson::object();
  out["ok"] = false;
  out["error"] = e.display();
  print_line(out);
  return 1;
}

}  // namespace

int run_signal(const Args& args) {
  if (args.empty()) return usage();
  const std::string& verb = args[0];
  if (verb != "latest" && verb != "curve") return usage();
  std::string url, strategy;
  bool have_url = false, have_strategy = false;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage();
    if (args[i] == "--url" && !have_url) {
      url = args[i + 1];
      have_url = true;
    } else if (args[i] == "--strategy" && !have_strategy) {
      strategy = args[i + 1];
      have_strategy = true;
    } else {
      return usage();
    }
  }
  if (!have_url || !have_strategy || url.empty()) return usage();
  const char* env = std::getenv("KELVRO_SIGNAL_TOKEN");
  if (env == nullptr || *env == '\0') {
    std::fputs("kelvro-cli signal: KELVRO_SIGNAL_TOKEN is not set\n", stderr);
    return 2;
  }
  kelvro_base::SecretString token(env);

  // The strategy id goes into the request path as it is: only plain ids.
  if (!kelvro_core::is_valid_strategy_id(strategy))
    return print_error(kelvro_core::SourceError::unavailable("invalid strategy id"));

  auto source = kelvro_core::HttpSource::create(url, std::move(token), strategy);
  if (!source) return print_error(source.error());

  if (verb == "latest") {
    auto body = source->fetch_body("/v1/artifact/latest?strategy_id=" + strategy);
    if (!body) return print_error(body.error());
    if (!body->has_value()) {
      kelvro_base::OrderedJson out = kelvro_base::OrderedJson::object();
      out["ok"] = true;
      out["artifact"] = nullptr;
      print_line(out);
      return 0;
    }
    // Only an envelope that decodes is passed on.
    auto decoded = kelvro_core::decode_envelope(**body);
    if (!decoded) return print_error(decoded.error());
    std::fwrite((*body)->data(), 1, (*body)->size(), stdout);
    std::fflush(stdout);
    return 0;
  }

  auto curve = source->fetch_backtest_curve(strategy);
  if (!curve) return print_error(curve.error());
  kelvro_base::OrderedJson out = kelvro_base::OrderedJson::object();
  out["ok"] = true;
  if (!curve->has_value()) {
    out["curve"] = nullptr;
  } else {
    kelvro_base::OrderedJson c = kelvro_base::OrderedJson::object();
    c["strategy_id"] = (*curve)->strategy_id;
    kelvro_base::OrderedJson points = kelvro_base::OrderedJson::array();
    for (const auto& p : (*curve)->points) {
      kelvro_base::OrderedJson point = kelvro_base::OrderedJson::object();
      point["as_of"] = p.as_of.to_string();
      point["equity"] = p.equity;
      points.push_back(std::move(point));
    }
    c["points"] = std::move(points);
    out["curve"] = std::move(c);
  }
  print_line(out);
  return 0;
}

}  // namespace kelvro_cli
