#include <cstdio>

#include "tools/kelvro_cli/commands.hpp"

namespace kelvro_cli {

int run_journal(const Args&) {
  std::fputs("kelvro-cli journal: not available in this build\n", stderr);
  return 2;
}

}  // namespace kelvro_cli
