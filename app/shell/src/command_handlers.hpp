// The handlers of the application's commands, one per command: each takes
// the call's checked arguments, calls into the shell and turns the answer
// into JSON or the page's error text. The table (command_table.cpp) names
// them; each is defined with the code of its concern.
#pragma once

#include "app/shell/src/app_context.hpp"
#include "app/shell/src/command_registry.hpp"

namespace kelvro_shell {

// Setup (commands.cpp).
CommandResult handle_begin_oauth(AppContext& app, CommandArgs& args);
CommandResult handle_set_subscription(AppContext& app, CommandArgs& args);
CommandResult handle_register_api_key(AppContext& app, CommandArgs& args);
CommandResult handle_discard_api_key(AppContext& app, CommandArgs& args);
CommandResult handle_set_auto_rebalance(AppContext& app, CommandArgs& args);
CommandResult handle_set_budget_cap(AppContext& app, CommandArgs& args);
CommandResult handle_set_autostart(AppContext& app, CommandArgs& args);
CommandResult handle_get_public_ip(AppContext& app, CommandArgs& args);
CommandResult handle_open_okx_guide(AppContext& app, CommandArgs& args);

// Runs and the views the page polls (run_commands.cpp).
CommandResult handle_get_app_state(AppContext& app, CommandArgs& args);
CommandResult handle_get_portfolio(AppContext& app, CommandArgs& args);
CommandResult handle_get_positions(AppContext& app, CommandArgs& args);
CommandResult handle_trigger_manual_run(AppContext& app, CommandArgs& args);
CommandResult handle_retry_pending_run(AppContext& app, CommandArgs& args);

// The plan of the next rebalance, traded by nobody (preview.cpp).
CommandResult handle_preview_rebalance(AppContext& app, CommandArgs& args);

// Strategies (strategies.cpp).
CommandResult handle_get_strategies(AppContext& app, CommandArgs& args);
CommandResult handle_set_strategy(AppContext& app, CommandArgs& args);
CommandResult handle_get_backtest_curve(AppContext& app, CommandArgs& args);

// Feedback and the page's own error reports (feedback_commands.cpp).
CommandResult handle_submit_feedback(AppContext& app, CommandArgs& args);
CommandResult handle_report_client_error(AppContext& app, CommandArgs& args);

// The OKX environment (environment_commands.cpp).
CommandResult handle_set_okx_environment(AppContext& app, CommandArgs& args);
// The run history (history_commands.cpp).
CommandResult handle_get_run_history(AppContext& app, CommandArgs& args);
CommandResult handle_export_run_history(AppContext& app, CommandArgs& args);

}  // namespace kelvro_shell
