/*
 * Hands the arguments after the verb to one of five handlers and returns the handler's result as
 * the process exit code. A missing or unknown verb prints the usage to stderr and exits 2.
 */
#include <cstdio>
#include <cstring>

#include "tools/kelvro_cli/commands.hpp"

namespace {
constexpr const char* kUsage =
    "usage: kelvro-cli <verb> ...\n"
    "  artifact hash FILE\n"
    "  artifact verify --pubkey HEX --today YYYY-MM-DD [--anchor TEXT] FILE\n"
    "  journal status|rows FILE | journal export --csv FILE\n"
    "  signal latest|curve --url URL --strategy ID\n"
    "  okx [--base-url URL [--ca-file PEM]] config|balance|positions|instrument SYMBOL|quote SYMBOL\n"
    "  cycle --data-dir DIR --signal-url URL --strategy ID --pubkey HEX [--okx-url URL]\n"
    "        [--budget-cap USDT] [--reset-pending | --dry-run]\n";
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // argc is at least 2 here, so with a bare verb this range is empty; the handlers have to cope
  // with empty Args themselves.
  kelvro_cli::Args rest(argv + 2, argv + argc);
  std::string verb = argv[1];
  if (verb == "artifact") return kelvro_cli::run_artifact(rest);
  if (verb == "journal") return kelvro_cli::run_journal(rest);
  if (verb == "signal") return kelvro_cli::run_signal(rest);
  if (verb == "okx") return kelvro_cli::run_okx(rest);
  if (verb == "cycle") return kelvro_cli::run_cycle(rest);
  std::fputs(kUsage, stderr);
  return 2;
}
