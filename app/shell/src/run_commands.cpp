// The handlers of the run commands and of the views the page polls. Each
// reaches the engine through the run service or one view, so where a run or
// the state comes from is decided there and nowhere here.
#include <cstdint>

#include "app/shell/src/command_handlers.hpp"
#include "app/shell/src/run_service.hpp"
#include "app/shell/src/views.hpp"

namespace kelvro_shell {

namespace {

// The one way a command starts a run: the button, or the retry after an
// unconfirmed run.
CommandResult run_by_hand(AppContext& app, bool retry) {
  return json_reply(manual_run(*app.runs, *app.core, app.notifier.get(), retry));
}

// A read of the account's holdings, noted as the key's last successful read
// when it succeeds and the key did not change meanwhile.
template <class Read>
auto noted_read(AppContext& app, Read read) {
  const std::uint64_t since = app.key_status->version();
  kelvro_core::AccountMasked account;
  auto r = read(&account);
  if (r) app.key_status->read(since, account.masked_label, app.runs->clocks().wall());
  return r;
}

}  // namespace

CommandResult handle_get_app_state(AppContext& app, CommandArgs&) {
  auto state = get_app_state(*app.core, *app.scheduler, app.runs->last_run(), app.signed_in.load());
  if (state) {
    const OkxEnvironment env = app.environment->get();
    state->okx_region = std::string(kelvro_brokers::region_name(env.region));
    state->okx_demo_trading = env.demo_trading;
    const KeyStatus key = app.key_status->get();
    state->okx_key_stored = key.stored;
    state->okx_account_label = key.masked_label;
    if (key.last_read) state->okx_last_read_at = cycle_time_text(*key.last_read);
  }
  return json_reply(std::move(state));
}

CommandResult handle_get_portfolio(AppContext& app, CommandArgs&) {
  return json_reply(noted_read(
      app, [&](kelvro_core::AccountMasked* account) { return get_portfolio(*app.core, account); }));
}

CommandResult handle_get_positions(AppContext& app, CommandArgs&) {
  return json_reply(noted_read(
      app, [&](kelvro_core::AccountMasked* account) { return get_positions(*app.core, account); }));
}

CommandResult handle_trigger_manual_run(AppContext& app, CommandArgs&) {
  return run_by_hand(app, false);
}

CommandResult handle_retry_pending_run(AppContext& app, CommandArgs&) {
  return run_by_hand(app, true);
}

}  // namespace kelvro_shell
