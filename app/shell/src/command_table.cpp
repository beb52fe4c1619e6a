// The application's commands as the page calls them: name, arguments and
// handler, in the order command_names() reports. Nothing but the table is
// here; what a command does is in its handler.
#include "app/shell/src/command_handlers.hpp"
#include "app/shell/src/command_registry.hpp"

namespace kelvro_shell {

// Builds a new vector on each call and hands it to the caller. A name must be unique and non-empty
// and have a handler, the same conditions CommandRegistry::add sets for later entries.
std::vector<CommandEntry> application_commands() {
  using K = ArgKind;
  // The keys and kinds must agree with what each handler asks CommandArgs for: an undeclared key
  // surfaces only when the command runs, as std::logic_error. usdt is OptionalText because null
  // clears the cap; as Text, that call would be refused as missing. Arguments are checked left to
  // right, so register_api_key without secret and passphrase reports secret. Empty braces declare
  // no arguments.
  return {
      {"begin_oauth", {}, handle_begin_oauth},
      {"set_subscription", {{"serverUrl", K::Text}, {"token", K::Secret}}, handle_set_subscription},
      {"register_api_key",
       {{"apiKey", K::Secret}, {"secret", K::Secret}, {"passphrase", K::Secret}},
       handle_register_api_key},
      {"discard_api_key", {}, handle_discard_api_key},
      {"get_app_state", {}, handle_get_app_state},
      {"get_portfolio", {}, handle_get_portfolio},
      {"get_positions", {}, handle_get_positions},
      {"trigger_manual_run", {}, handle_trigger_manual_run},
      {"retry_pending_run", {}, handle_retry_pending_run},
      {"set_auto_rebalance", {{"enabled", K::Boolean}}, handle_set_auto_rebalance},
      {"set_budget_cap", {{"usdt", K::OptionalText}}, handle_set_budget_cap},
      {"set_autostart", {{"enabled", K::Boolean}}, handle_set_autostart},
      {"get_strategies", {}, handle_get_strategies},
      {"set_strategy", {{"strategyId", K::Text}}, handle_set_strategy},
      {"get_backtest_curve", {{"strategyId", K::Text}}, handle_get_backtest_curve},
      {"get_public_ip", {}, handle_get_public_ip},
      {"open_okx_guide", {}, handle_open_okx_guide},
      {"submit_feedback",
       {{"category", K::Text}, {"message", K::Text}, {"contact", K::OptionalText}},
       handle_submit_feedback},
      {"report_client_error",
       {{"source", K::Text}, {"message", K::Text}},
       handle_report_client_error},
      {"get_run_history", {{"limit", K::OptionalInteger}}, handle_get_run_history},
      {"export_run_history", {}, handle_export_run_history},
      {"preview_rebalance", {}, handle_preview_rebalance},
      {"set_okx_environment",
       {{"region", K::Text}, {"demoTrading", K::Boolean}},
       handle_set_okx_environment},
  };
}

}  // namespace kelvro_shell
