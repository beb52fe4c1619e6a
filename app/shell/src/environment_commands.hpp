// Switching the OKX environment from the page: the region and demo trading.
#pragma once

#include <string_view>

#include "app/shell/src/app_context.hpp"
#include "app/shell/src/commands.hpp"
#include "app/shell/src/environment.hpp"
#include "base/src/json.hpp"

namespace kelvro_shell {

// Saves the region ("global", "eea" or "us"; anything else is Settings
// "OKX 지역은 global, eea, us 중 하나여야 합니다" and changes nothing) and
// demo trading to the settings, sets `cell`, then reassembles the engine for
// the new environment: with that environment's key and journal, or none
// when no key of it is registered yet. Every other environment's key and
// journal stay as they are. A failed reassembly is returned with the
// choice already saved. Returns the saved environment.
kelvro_base::Result<OkxEnvironment, ShellError> set_okx_environment(
    const CommandEnv& env, CoreHandle& handle, EnvironmentCell& cell, std::string_view region,
    bool demo_trading);

// Asks the keychain whether the environment in use has a stored key and
// notes the answer in app.key_status, with the masked account the settings
// recorded for that key (none when they name another key). A keychain that
// cannot be read, or a key change while asking, leaves the status as it was.
void check_key_status(AppContext& app);

// {"okx_region","okx_demo_trading"}
kelvro_base::OrderedJson environment_json(const OkxEnvironment& env);

}  // namespace kelvro_shell
