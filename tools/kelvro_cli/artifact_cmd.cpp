// kelvro-cli artifact: the content hash of a payload file, and the full
// verification of a signed envelope as the application would perform it.
//
//   artifact hash FILE
//   artifact verify --pubkey HEX --today YYYY-MM-DD [--anchor TEXT] FILE
//
// Exit codes: 0 success, 1 the artifact was refused, 2 unusable arguments, an
// unreadable file or an undecodable envelope.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "app/core/src/source.hpp"
#include "artifact/src/verify.hpp"
#include "base/src/crypto.hpp"
#include "base/src/json.hpp"
#include "tools/kelvro_cli/commands.hpp"

namespace kelvro_cli {

namespace {

constexpr const char* kUsage =
    "usage: kelvro-cli artifact hash FILE\n"
    "       kelvro-cli artifact verify --pubkey HEX --today YYYY-MM-DD [--anchor TEXT] FILE\n";

// Returns the exit code so that callers can report and leave in one statement. The text goes to
// stderr, keeping stdout for results.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "kelvro-cli artifact: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// Binary mode keeps line endings untranslated, so the hash is taken over the bytes as stored.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The bytes are handed on whole, without parsing or trimming at this point.
int run_hash(const Args& args) {
  if (args.size() != 1) return usage_error("hash takes exactly one FILE");
  auto bytes = read_file(args[0]);
  if (!bytes) return usage_error("cannot read file " + args[0]);
  std::printf("%s\n", kelvro_artifact::ArtifactHash::of_payload(*bytes).text().c_str());
  return 0;
}

// Collects all arguments first, then checks them, and reads the file last, so a bad option is
// reported before the file is opened. Options and FILE may come in any order.
int run_verify(const Args& args) {
  std::map<std::string, std::string> opts;
  std::optional<std::string> file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--pubkey" || a == "--today" || a == "--anchor") {
      // The next argument is taken as the value whatever it looks like: in "--today --anchor", the
      // date becomes "--anchor" and is refused further down.
      if (i + 1 >= args.size()) return usage_error(a + " needs a value");
      // emplace leaves an existing entry alone and reports it, which is how a repeated option is
      // caught.
      if (!opts.emplace(a, args[i + 1]).second) return usage_error(a + " given twice");
      ++i;
    } else if (a.rfind("--", 0) == 0) {
      return usage_error("unknown option " + a);
    } else if (file) {
      return usage_error("verify takes exactly one FILE");
    } else {
      file = a;
    }
  }
  if (!file) return usage_error("verify needs a FILE");
  if (!opts.count("--pubkey")) return usage_error("--pubkey is required");
  if (!opts.count("--today")) return usage_error("--today is required");

  kelvro_artifact::VerifyContext ctx;
  const std::string& hex = opts["--pubkey"];
  auto key = kelvro_base::from_hex(hex);
  // The copy below checks no bounds itself, so the length is settled here, both as 64 digits and
  // as 32 decoded bytes.
  if (hex.size() != 64 || !key || key->size() != 32)
    return usage_error("--pubkey must be 64 hexadecimal digits (a 32-byte Ed25519 key)");
  std::copy(key->begin(), key->end(), ctx.public_key.begin());
  // The date comes from the command line and not from the clock, so a check can be repeated for
  // any chosen day.
  auto today = kelvro_base::CalendarDate::parse(opts["--today"]);
  if (!today) return usage_error("--today must be a date YYYY-MM-DD");
  ctx.today = *today;
  if (opts.count("--anchor")) {
    auto anchor = kelvro_artifact::ArtifactHash::parse(opts["--anchor"]);
    if (!anchor) return usage_error("--anchor must be sha256: followed by 64 hexadecimal digits");
    ctx.anchor = *anchor;
  }

  auto text = read_file(*file);
  if (!text) return usage_error("cannot read file " + *file);
  auto envelope = kelvro_core::decode_envelope(*text);
  if (!envelope) {
    std::fprintf(stderr, "kelvro-cli artifact: cannot decode the envelope in %s: %s\n",
                 file->c_str(), envelope.error().display().c_str());
    return 2;
  }

  // The envelope is moved away here; everything printed below comes from the verification result.
  auto verified = kelvro_artifact::verify(std::move(*envelope), ctx);
  kelvro_base::OrderedJson out;
  // A refusal is a result, not a usage error, so it is printed as JSON on stdout like a success.
  // Scripts can tell them apart by "ok" or by the exit code.
  if (!verified) {
    out["ok"] = false;
    out["error"] = verified.error().display();
    std::printf("%s\n", kelvro_base::dump_compact(out).c_str());
    return 1;
  }
  const auto& a = verified->artifact;
  out["ok"] = true;
  out["hash"] = verified->hash.text();
  out["strategy_id"] = a.strategy_id;
  out["as_of"] = a.as_of.to_string();
  out["effective_from"] = a.effective_from.to_string();
  // Created before the loop, so that an artifact without holdings prints an empty list instead of
  // lacking the key.
  out["holdings"] = kelvro_base::OrderedJson::array();
  for (const auto& holding : a.holdings) {
    kelvro_base::OrderedJson h;
    h["symbol"] = holding.symbol;
    // Written as text to keep the decimal's exact digits.
    h["target_weight"] = holding.target_weight.to_string();
    out["holdings"].push_back(std::move(h));
  }
  std::printf("%s\n", kelvro_base::dump_compact(out).c_str());
  return 0;
}

}  // namespace

int run_artifact(const Args& args) {
  // Has to come first: with no arguments, begin() + 1 and args[0] below would reach past the end.
  if (args.empty()) return usage_error("missing sub-command");
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "hash") return run_hash(rest);
  if (args[0] == "verify") return run_verify(rest);
  return usage_error("unknown sub-command " + args[0]);
}

}  // namespace kelvro_cli
