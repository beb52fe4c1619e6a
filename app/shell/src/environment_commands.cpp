/*
 * Switches the OKX environment on the page's request and keeps the key status in step with it. A
 * switch runs in a fixed order: the settings, then the shared cell, then the engine; a failing
 * step returns at once and leaves the earlier ones in place. The handler compares the cell before
 * and after the switch, and when they differ it asks the keychain about the key of the environment
 * now in use.
 */
#include "app/shell/src/environment_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/shell/src/command_handlers.hpp"
#include "app/shell/src/credentials.hpp"
#include "app/shell/src/settings.hpp"
#include "base/src/log.hpp"

namespace kelvro_shell {

using kelvro_base::fail;
using kelvro_base::Result;

Result<OkxEnvironment, ShellError> set_okx_environment(const CommandEnv& env, CoreHandle& handle,
                                                       EnvironmentCell& cell,
                                                       std::string_view region,
                                                       bool demo_trading) {
  auto parsed = kelvro_brokers::parse_region(region);
  if (!parsed) return fail(ShellError::settings("OKX 지역은 global, eea, us 중 하나여야 합니다"));
  const OkxEnvironment chosen{*parsed, demo_trading};
  if (!env.data_dir) return fail(ShellError::init("데이터 디렉터리를 정할 수 없음"));
  auto dir = env.data_dir();
  if (!dir) return fail(dir.error());
  // Saved before the cell and the engine are touched, so a failed save leaves the running
  // application in its previous environment.
  if (auto saved =
          update_settings(*dir, [&](ShellSettings& s) { record_environment(s, chosen); });
      !saved)
    return fail(saved.error());
  cell.set(chosen);
  kelvro_base::log::info(kCommandsLogTarget, "OKX 환경 변경",
                         {{"environment", kelvro_brokers::environment_name(chosen)}});
  // The engine of the previous environment lets go of its journal here; the
  // new one opens on its own key and journal.
  if (auto rebuilt = reassemble(handle, *dir, env.deps); !rebuilt) return fail(rebuilt.error());
  return chosen;
}

kelvro_base::OrderedJson environment_json(const OkxEnvironment& env) {
  kelvro_base::OrderedJson out = kelvro_base::OrderedJson::object();
  out["okx_region"] = std::string(kelvro_brokers::region_name(env.region));
  out["okx_demo_trading"] = env.demo_trading;
  return out;
}

void check_key_status(AppContext& app) {
  if (!app.env.deps.keyring) return;
  // Read before the keychain and the settings, and handed back to found() with the answer. Taken
  // any later, it could not show that the key changed during the reads.
  const std::uint64_t since = app.key_status->version();
  const std::string reference = okx_key_reference(app.environment->get());
  auto record = app.env.deps.keyring->get(reference);
  if (!record) {
    kelvro_base::log::warn(kCommandsLogTarget, "OKX 키 저장 여부 확인 실패",
                           {{"error", keychain_error_text(record.error())}});
    return;
  }
  // A successful read with no value means that no key is stored; a failed read has already
  // returned above.
  const bool stored = record->has_value();
  std::optional<std::string> label;
  if (stored && app.env.data_dir) {
    if (auto dir = app.env.data_dir()) {
      auto settings = load_settings(*dir);
      // The label must belong to the key just looked up. If the settings still name "okx-api-key"
      // while the reference is "okx-api-key-eea-demo", the key counts as stored but gets no label.
      // Settings that cannot be loaded have the same effect.
      if (settings && *settings && (*settings)->okx_account &&
          (*settings)->okx_account->keyring_ref == reference)
        label = (*settings)->okx_account->masked_label;
    }
  }
  app.key_status->found(since, stored, std::move(label));
}

CommandResult handle_set_okx_environment(AppContext& app, CommandArgs& args) {
  // Copied before the switch, which overwrites the cell.
  const OkxEnvironment before = app.environment->get();
  auto r = set_okx_environment(app.env, *app.core, *app.environment, args.text("region"),
                               args.boolean("demoTrading"));
  // Another environment is another key (even when the reassembly failed);
  // the same one keeps its key and its last read.
  if (!(app.environment->get() == before)) check_key_status(app);
  if (!r) return fail(reply_text(r.error()));
  return environment_json(*r);
}

}  // namespace kelvro_shell
