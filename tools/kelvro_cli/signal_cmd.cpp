#include <cstdio>

#include "tools/kelvro_cli/commands.hpp"

namespace kelvro_cli {

int run_signal(const Args&) {
  std::fputs("kelvro-cli signal: not available in this build\n", stderr);
  return 2;
}

}  // namespace kelvro_cli
