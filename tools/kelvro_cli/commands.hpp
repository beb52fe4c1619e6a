// kelvro-cli verbs. Each takes the arguments after its verb and returns the
// process exit code.
#pragma once

#include <string>
#include <vector>

namespace kelvro_cli {

using Args = std::vector<std::string>;

int run_artifact(const Args& args);
int run_journal(const Args& args);
int run_signal(const Args& args);
int run_okx(const Args& args);
int run_cycle(const Args& args);

}  // namespace kelvro_cli
