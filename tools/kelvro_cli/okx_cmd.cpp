#include <cstdio>

#include "tools/kelvro_cli/commands.hpp"

namespace kelvro_cli {

int run_okx(const Args&) {
  std::fputs("kelvro-cli okx: not available in this build\n", stderr);
  return 2;
}

}  // namespace kelvro_cli
